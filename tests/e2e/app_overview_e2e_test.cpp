// Three guards against the real server in one process (one healthy, one whose check fails and
// whose restart does not help, one with its alerts paused), two cycles each through the real SSH
// layer; then what the operator gets from it: 总览 as a screen reader reads it, the failing guard's
// history (from the program's module), the month's report parsed back, and the settings export
// without a secret in it. The
// clock is the real one, moved to noon of today and forward to each check.

#include "alert/channel.h"
#include "app/desktop/platform.h"
#include "app/history/history_reports.h"
#include "app/history/history_window.h"
#include "app/overview/overview_window.h"
#include "app/window/guard_settings_transfer.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "engine/alert_settings.h"
#include "engine/cycle_runner.h"
#include "engine/history_recorder.h"
#include "engine/settings_location.h"
#include "engine/watch_settings.h"
#include "guard/restart_policy.h"
#include "history/report.h"
#include "support/event_wait.h"
#include "support/files.h"
#include "support/sandbox_details.h"
#include "support/window_probe.h"

#include <QAccessible>
#include <QApplication>
#include <QFileInfo>
#include <QTest>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

struct seen_cell {
    QString name;
    QString description;
};

// A table as the accessibility tree gives it: every cell's name and description by row.
std::vector<std::vector<seen_cell>> seen_rows(QWidget* table) {
    std::vector<std::vector<seen_cell>> rows;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(table);
    if (iface == nullptr || iface->tableInterface() == nullptr) return rows;
    QAccessibleTableInterface* t = iface->tableInterface();
    for (int r = 0; r < t->rowCount(); ++r) {
        std::vector<seen_cell> row;
        for (int c = 0; c < t->columnCount(); ++c) {
            QAccessibleInterface* cell = t->cellAt(r, c);
            row.push_back(cell ? seen_cell{cell->text(QAccessible::Name),
                                           cell->text(QAccessible::Description)}
                               : seen_cell{});
        }
        rows.push_back(row);
    }
    // Read afresh next time, as a screen reader told of the change would.
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
    return rows;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

check make_check(const std::string& name, check_kind kind) {
    check c;
    c.name = name;
    c.kind = kind;
    c.time_limit_s = 3;
    return c;
}

TEST(OverviewOfThreeGuards, ShowsTheirStatesUptimesHistoryReportAndAnExportWithoutSecrets) {
    const std::optional<sandbox_details> details = read_sandbox_details();
    if (geteuid() != 0 || !details) {
        GTEST_SKIP() << "SKIPPED: needs root and the sandbox server (ctest's sandbox_start)";
    }
    QTemporaryDir home;
    QTemporaryDir settings;
    ASSERT_TRUE(home.isValid() && settings.isValid());
    std::optional<std::string> old_home;
    if (const char* h = std::getenv("HOME")) old_home = h;
    setenv("HOME", home.path().toUtf8().constData(), 1);

    // Noon today, whatever the hour: the cycles and the overview's "today" fall on one day.
    const date_time real_start = local_now();
    std::atomic<date_time> skipped{(real_start / 86400) * 86400 + 12 * 3600 - real_start};
    std::vector<QString> boxes;
    std::vector<QString> opened;
    QString chosen;
    platform_seams seams = real_platform();
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes.push_back(text); };
    seams.cycle.now = [&skipped] { return local_now() + skipped.load(); };
    seams.notify = [](const notification&, notification_done done) {
        if (done) done(true, {});
    };
    seams.open_file = [&opened](const QString& path) {
        opened.push_back(path);
        return true;
    };
    seams.choose_file = [&chosen](QWidget*, const QString&, bool, const QString&, const QString&) {
        return chosen;
    };

    const std::string webhook_secret = "hook-token-5e1f0c0ffee";
    const std::string signing_secret = "SECsandbox0signing0secret0777";
    const std::string webapp_restarts = "sudo systemctl restart webapp";
    const int webapp_restarts_before = count_of(read_file(details->calls_log), webapp_restarts);
    {
        scoped_platform platform(std::move(seams));
        scoped_program_directory here(settings.path());
        scoped_history_file history(settings.path() + QStringLiteral("/history.sqlite"));
        guard_windows guards;

        // healthy: nginx answers its page. failing: a port nobody listens on, so restarting the
        // webapp does not help. muted: healthy, its alerts paused, a robot and a webhook set up.
        check page = make_check("站点", check_kind::http);
        page.url = "http://127.0.0.1:" + std::to_string(details->nginx_port) + "/";
        check port = make_check("端口", check_kind::tcp_port);
        port.host = "127.0.0.1";
        port.port = details->closed_port;
        const struct {
            const char* name;
            const char* unit;
            check c;
        } made[] = {
            {"healthy", "nginx", page}, {"failing", "webapp", port}, {"muted", "nginx", page}};
        std::map<std::string, main_window*> by_name;
        for (const auto& m : made) {
            const QString file = settings.path() + '/' + m.name + ".ini";
            main_window* w = guards.open_or_raise(file);
            ASSERT_NE(w, nullptr);
            watch_settings watch;
            watch.unit = m.unit;
            watch.grace_seconds = 0;
            watch.checks = {m.c};
            ASSERT_EQ(w->guard().save_watch(watch), QString());
            restart_rules rules;
            rules.confirm_wait_seconds = 0;
            rules.grace_seconds = 0;
            ASSERT_EQ(w->guard().save_rules(rules), QString());
            const window_controls& c = w->roles();
            c.host->setText(QString::fromStdString(details->host));
            c.port->setText(QString::number(details->port));
            c.user->setText(QString::fromStdString(details->user));
            c.password->setText(QString::fromStdString(details->password));
            c.services[1]->setChecked(true);
            c.interval->setText(QStringLiteral("1"));
            c.start->click();
            ASSERT_TRUE(countdown_timer(*w).isActive()) << m.name;
            by_name[m.name] = w;
            // The next guard is armed 20 s later, so that moving the clock to one guard's check
            // brings only that one due.
            skipped += 20;
        }
        main_window* healthy = by_name["healthy"];
        main_window* failing = by_name["failing"];
        main_window* muted = by_name["muted"];
        alert_settings alerts;
        channel robot{"ops", "运维群", true, dingtalk_robot{}};
        std::get<dingtalk_robot>(robot.config).secret = {
            "https://oapi.dingtalk.example/robot/send?access_token=" + webhook_secret,
            signing_secret};
        channel hook{"hook", "推送", true, generic_webhook{}};
        std::get<generic_webhook>(hook.config).secret.url =
            "https://hooks.example/" + webhook_secret;
        alerts.channels = {robot, hook};
        ASSERT_EQ(muted->guard().save_alert_settings(alerts), QString());
        muted->guard().mute_until(local_now() + skipped.load() + 4 * 3600);
        ASSERT_TRUE(boxes.empty()) << boxes.front().toStdString();

        // Two cycles each, one guard at a time. A guard's own list of outcomes, which does not
        // come from the history, says how many it ran in the end.
        for (int round = 0; round < 2; ++round) {
            for (main_window* w : {healthy, failing, muted}) {
                SCOPED_TRACE(w->guard().snapshot().settings_file.toStdString());
                skipped += w->guard().snapshot().next_check - (local_now() + skipped.load()) - 1;
                ASSERT_TRUE(wait_until([w] { return w->guard().snapshot().busy; }, 10000));
                ASSERT_TRUE(wait_until(
                    [w] { return !cycle_running() && !w->guard().snapshot().busy; }, 90000))
                    << "the cycle did not end";
            }
        }
        ASSERT_TRUE(flush_history());
        std::map<std::string, int> ran;
        for (const auto& [name, w] : by_name) {
            ran[name] = static_cast<int>(w->guard().snapshot().history.size());
            EXPECT_GE(ran[name], 2) << name;
        }
        const int restarted =
            count_of(read_file(details->calls_log), webapp_restarts) - webapp_restarts_before;
        EXPECT_GE(restarted, 1);

        overview_window overview(guards);
        overview.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&overview));
        std::map<QString, int> row_of;
        for (int r = 0; r < overview.guard_files().size(); ++r) {
            row_of[QFileInfo(overview.guard_files()[r]).completeBaseName()] = r;
        }
        ASSERT_EQ(row_of.size(), 3u);
        const auto rows = seen_rows(&overview.guards_table());
        ASSERT_EQ(rows.size(), 3u);
        // Columns: state, server, service, next check, last outcome, its time, 24 h, 7 d, 30 d,
        // restarts in 7 days, alerts.
        const struct {
            const char* guard;
            const char* state;
            guard_look look;
            const char* uptime;
            int restarts;
        } expected[] = {
            {"healthy", "守护中", guard_look::counting, "100.0%", 0},
            {"failing", "失败", guard_look::failed, "0.0%", restarted},
            {"muted", "告警暂停", guard_look::muted, "100.0%", 0},
        };
        for (const auto& e : expected) {
            SCOPED_TRACE(e.guard);
            const int r = row_of[QString::fromUtf8(e.guard)];
            const std::vector<seen_cell>& row = rows[static_cast<std::size_t>(r)];
            ASSERT_EQ(row.size(), 11u);
            EXPECT_EQ(row[0].name, QString::fromUtf8(e.state));
            EXPECT_EQ(overview.guards_table().item(r, 0)->data(Qt::DecorationRole).value<QColor>(),
                      look_colour(e.look, overview.palette()));
            EXPECT_EQ(row[1].name, QString::fromStdString(details->host));
            for (int col : {6, 7, 8}) EXPECT_EQ(row[col].name, QString::fromUtf8(e.uptime));
            EXPECT_EQ(row[9].name, QString::number(e.restarts));
            EXPECT_EQ(row[10].name.startsWith(QStringLiteral("暂停至 ")),
                      std::string(e.guard) == "muted")
                << row[10].name.toStdString();
        }
        const QString failing_outcome = rows[static_cast<std::size_t>(row_of["failing"])][4].name;
        EXPECT_FALSE(failing_outcome.isEmpty());

        // The bar: today is the last of 90 cells, named by its worst outcome, its numbers in the
        // tool tip, the earlier days empty.
        const QString today =
            QString::fromStdString(format_date_time(local_now() + skipped.load())).left(10);
        const auto bar = seen_rows(&overview.days_table());
        ASSERT_EQ(bar.size(), 3u);
        for (const auto& e : expected) {
            SCOPED_TRACE(e.guard);
            const auto& days = bar[static_cast<std::size_t>(row_of[QString::fromUtf8(e.guard)])];
            ASSERT_EQ(days.size(), 90u);
            const bool fails = std::string(e.guard) == "failing";
            EXPECT_EQ(days[89].name,
                      today + u' ' + (fails ? failing_outcome : QStringLiteral("正常")));
            const int cycles = ran[e.guard];
            EXPECT_TRUE(
                days[89].description.contains(QStringLiteral("检查 %1 次，正常 %2 次，重启 %3 次")
                                                  .arg(cycles)
                                                  .arg(fails ? 0 : cycles)
                                                  .arg(e.restarts)))
                << days[89].description.toStdString();
            EXPECT_TRUE(days[88].name.endsWith(QStringLiteral(" 无记录")))
                << days[88].name.toStdString();
        }

        // The failing guard's history lists its cycles, the latest first: the program's own
        // window, from its module.
        overview.open_history(row_of["failing"]);
        QWidget* h = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QStringLiteral("历史")) h = w;
        }
        ASSERT_NE(h, nullptr) << (boxes.empty() ? "" : boxes.back().toStdString());
        EXPECT_STREQ(h->metaObject()->className(), "vorn::history_window");
        EXPECT_TRUE(h->isVisible());
        auto* list = h->findChild<QTableView*>(QStringLiteral("检查记录"));
        ASSERT_NE(list, nullptr);
        const auto cycles = seen_rows(list);
        ASSERT_EQ(static_cast<int>(cycles.size()), ran["failing"]);
        EXPECT_EQ(cycles[0][cycles_model::outcome].name, failing_outcome);
        for (std::size_t i = 1; i < cycles.size(); ++i) {
            EXPECT_FALSE(cycles[i][cycles_model::outcome].name.isEmpty());
            // Two may share a second: the check that confirms a restart follows it at once here.
            EXPECT_GE(cycles[i - 1][cycles_model::time].name, cycles[i][cycles_model::time].name);
        }
        delete h;

        // The month's report, parsed back: a row per guard with its uptime and restarts.
        const QString report_file = open_month_report(
            &overview, history::month_start(local_now() + skipped.load()),
            [](const QString& file) { return QFileInfo(file).completeBaseName(); });
        ASSERT_FALSE(report_file.isEmpty()) << (boxes.empty() ? "" : boxes.back().toStdString());
        ASSERT_EQ(opened, std::vector<QString>{report_file});
        QFile html(report_file);
        ASSERT_TRUE(html.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(html.readAll());
        std::map<QString, QStringList> report;
        const QRegularExpression row_pattern(QStringLiteral("<tr>(.*?)</tr>"));
        const QRegularExpression cell_pattern(QStringLiteral("<td[^>]*>(.*?)</td>"));
        for (const auto& row : row_pattern.globalMatch(text)) {
            QStringList cells;
            for (const auto& cell : cell_pattern.globalMatch(row.captured(1))) {
                cells << cell.captured(1);
            }
            if (!cells.isEmpty()) report[cells[0]] = cells;
        }
        ASSERT_EQ(report.size(), 3u) << text.toStdString();
        for (const auto& e : expected) {
            SCOPED_TRACE(e.guard);
            const QStringList& cells = report[QString::fromUtf8(e.guard)];
            ASSERT_EQ(cells.size(), 7);
            EXPECT_EQ(cells[2], QString::fromUtf8(e.uptime));
            EXPECT_EQ(cells[3], QString::number(e.restarts));
        }

        // Every guard's settings in one file: no password, key or webhook secret in it.
        chosen = settings.path() + QStringLiteral("/exported.txt");
        export_guard_settings(guards, &overview);
        const std::string exported = read_file(chosen.toStdString());
        ASSERT_NE(exported.find("[failing]"), std::string::npos) << exported;
        for (const std::string& secret : {details->password, webhook_secret, signing_secret,
                                          std::string("access_token"), std::string("pwd=")}) {
            EXPECT_EQ(exported.find(secret), std::string::npos) << secret << " in:\n" << exported;
        }
        EXPECT_EQ(count_of(exported, "BEGIN"), 0) << "a key in:\n" << exported;

        guards.close_all();
        ASSERT_TRUE(wait_until([&guards] { return guards.windows().isEmpty(); }, 20000));
    }
    if (old_home) setenv("HOME", old_home->c_str(), 1);
}

}  // namespace
}  // namespace vorn::test
