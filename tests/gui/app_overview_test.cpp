// 总览 and a guard's 历史 as a screen reader meets them: the guards' table (a row per guard, its
// state, uptime and restarts from the history) and the bar of the last 90 days (a cell a day, named
// by its worst outcome, its numbers in the tool tip), after cycles against the scripted SSH server.
// A double click or Return on a row brings that guard's window up. A guard's history lists its
// cycles, newest first, filtered by outcome and span; the reports go where the operator says.

#include "app/history/history_window.h"
#include "app/overview/overview_window.h"
#include "app/tray/guards_tray.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "engine/history_recorder.h"
#include "history/store.h"
#include "support/history_in_process.h"
#include "support/window_guard_fixture.h"

#include <QAccessible>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLineSeries>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScatterSeries>
#include <QScrollBar>
#include <QTableView>
#include <QApplication>
#include <QHeaderView>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

struct seen_cell {
    QString name;
    QString description;
};

// A table as the accessibility tree gives it: its name, and every cell's name and description.
struct seen_table {
    QString name;
    QAccessible::Role role = QAccessible::NoRole;
    std::vector<std::vector<seen_cell>> rows;
    QStringList row_headers;
};

seen_table seen(QWidget* table) {
    seen_table out;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(table);
    if (iface == nullptr) return out;
    out.name = iface->text(QAccessible::Name);
    out.role = iface->role();
    QAccessibleTableInterface* t = iface->tableInterface();
    if (t == nullptr) return out;
    for (int r = 0; r < t->rowCount(); ++r) {
        std::vector<seen_cell> row;
        for (int c = 0; c < t->columnCount(); ++c) {
            QAccessibleInterface* cell = t->cellAt(r, c);
            row.push_back(cell ? seen_cell{cell->text(QAccessible::Name),
                                           cell->text(QAccessible::Description)}
                               : seen_cell{});
        }
        out.rows.push_back(row);
        out.row_headers.push_back(t->rowDescription(r));
    }
    // Qt tells its cached table of a model's changes only while an assistive technology listens,
    // which none does here; the next look starts afresh, as a told screen reader would see it.
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
    return out;
}

class Overview : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_->clock = at(10, 0);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return !cycle_running(); }, 10000));
        QCoreApplication::processEvents();
        // In-process windows and those of the module alike; a window takes its popups along.
        std::vector<QPointer<QWidget>> shown;
        for (QWidget* w : QApplication::topLevelWidgets()) shown.emplace_back(w);
        for (const QPointer<QWidget>& w : shown) {
            if (w && w->objectName() == QStringLiteral("历史")) delete w.data();
        }
        overview_.reset();
        windows_.reset();
    }

    // The guard of `name`.ini, typed in and started on catalogue row 2 every minute.
    main_window* guard(const QString& name, const QString& host, bool start = true) {
        main_window* w = windows_->open_or_raise(dir_.path() + '/' + name + ".ini");
        if (w == nullptr) return w;
        w->roles().host->setText(host);
        w->roles().port->setText("22");
        w->roles().user->setText("root");
        w->roles().password->setText("secret");
        if (start) {
            w->roles().services[1]->setChecked(true);
            w->roles().interval->setText("1");
            w->roles().start->click();
        }
        return w;
    }

    // The guard's next check falls due and its cycle runs to its end, scripted by `script`.
    void cycle(main_window* w, const std::function<void(fake_server&)>& script) {
        server_->restart_status = server_->retry_status = 0;
        server_->check_answers.clear();
        server_->open_failure = ssh::failure::none;
        server_->clock = std::max(clock_, w->guard().snapshot().next_check);
        clock_ = server_->clock;
        script(*server_);
        w->guard().refresh_countdown();
        ASSERT_TRUE(wait_until([] { return !cycle_running(); }, 10000));
        QCoreApplication::processEvents();
    }

    // Days before today, written straight into the database before the guards record theirs.
    void seed(const QString& guard_file, std::int64_t days_ago, history::level level,
              const std::string& text, int cycles) {
        history::store_options o;
        o.now = [] { return at(10, 0); };
        history::store store(db_.toStdString(), o);
        for (int i = 0; i < cycles; ++i) {
            history::cycle_record c;
            c.time = at(9, i) - days_ago * history::seconds_per_day;
            c.guard = guard_file.toStdString();
            c.service = "nginx";
            c.outcome = "seeded";
            c.outcome_text = i == 0 ? text : "已重启";
            c.outcome_level = i == 0 ? level : history::level::healthy;
            c.login_ms = 40 + i;
            c.restarted = true;
            store.record(c);
        }
        ASSERT_TRUE(store.flush());
    }

    // Cycles of the guard of `guard_file` written straight into the database.
    void record(const QString& guard_file, const std::vector<history::cycle_record>& cycles) {
        history::store_options o;
        o.now = [] { return at(10, 0); };
        history::store store(db_.toStdString(), o);
        for (history::cycle_record c : cycles) {
            c.guard = guard_file.toStdString();
            store.record(c);
        }
        ASSERT_TRUE(store.flush());
    }

    static std::vector<history_window*> history_windows() {
        std::vector<history_window*> out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* h = qobject_cast<history_window*>(w)) out.push_back(h);
        }
        return out;
    }

    QTemporaryDir dir_;
    QString db_ = dir_.path() + "/history.sqlite";
    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
    date_time clock_ = at(10, 0);
    std::vector<QString> boxes_;
    desktop_record desktop_;
    scoped_program_directory here_{dir_.path()};
    scoped_platform seams_{fake_platform(server_, boxes_, desktop_)};
    scoped_history_file history_{db_};
    scoped_history_window_maker in_process_{in_process_history_windows()};
    std::unique_ptr<guard_windows> windows_ = std::make_unique<guard_windows>();
    std::unique_ptr<overview_window> overview_;
};

TEST_F(Overview, AScreenReaderReadsEachGuardsRowAndItsDaysAfterItsCycles) {
    const QString web_file = dir_.path() + "/web.ini";
    seed(web_file, 1, history::level::recovered, "服务曾停止，已拉起", 3);
    seed(web_file, 2, history::level::failed, "重启失败", 2);

    main_window* web = guard("web", "10.0.0.5");
    main_window* db = guard("db", "10.0.0.6");
    main_window* spare = guard("spare", "10.0.0.7", false);
    ASSERT_TRUE(web && db && spare);
    cycle(web, [](fake_server&) {});
    cycle(web, [](fake_server& s) { s.restart_status = s.retry_status = 1; });
    cycle(db, [](fake_server& s) { s.check_answers = {"0\n", "1\n"}; });
    ASSERT_TRUE(flush_history());

    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));

    const seen_table table = seen(&overview_->guards_table());
    EXPECT_EQ(table.role, QAccessible::Table);
    EXPECT_EQ(table.name, QStringLiteral("守护"));
    ASSERT_EQ(table.rows.size(), 3u);
    struct expected_row {
        const char* state;
        const char* server;
        const char* outcome;
        const char* up_24h;
        const char* up_7d;
        const char* restarts;
    };
    // Columns: state, server, service, next check, last outcome, its time, 24 h, 7 d, 30 d,
    // restarts in 7 days, alerts.
    const expected_row rows[] = {
        {"失败", "10.0.0.5", "重启失败", "50.0%", "57.1%", "6"},
        // A service found down counts against the uptime, though it was brought back.
        {"守护中", "10.0.0.6", "服务曾停止，已拉起", "0.0%", "0.0%", "1"},
        {"待运行", "10.0.0.7", "—", "—", "—", "0"},
    };
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(rows[r].server);
        const std::vector<seen_cell>& row = table.rows[r];
        ASSERT_EQ(row.size(), 11u);
        EXPECT_EQ(row[0].name, QString::fromUtf8(rows[r].state));
        EXPECT_EQ(row[1].name, QString::fromUtf8(rows[r].server));
        EXPECT_EQ(row[4].name, QString::fromUtf8(rows[r].outcome));
        EXPECT_EQ(row[6].name, QString::fromUtf8(rows[r].up_24h));
        EXPECT_EQ(row[7].name, QString::fromUtf8(rows[r].up_7d));
        EXPECT_EQ(row[9].name, QString::fromUtf8(rows[r].restarts));
        EXPECT_EQ(row[10].name, QStringLiteral("开启"));
    }
    EXPECT_EQ(table.rows[0][2].name, web->guard().snapshot().service_name);
    EXPECT_EQ(table.rows[0][3].name,
              QString::fromStdString(format_date_time(web->guard().snapshot().next_check)));

    const seen_table bar = seen(&overview_->days_table());
    EXPECT_EQ(bar.role, QAccessible::Table);
    EXPECT_EQ(bar.name, QStringLiteral("最近 90 天"));
    ASSERT_EQ(bar.rows.size(), 3u);
    EXPECT_TRUE(bar.row_headers[0].startsWith("10.0.0.5")) << bar.row_headers[0].toStdString();
    for (const auto& row : bar.rows) ASSERT_EQ(row.size(), 90u);
    const std::vector<seen_cell>& web_days = bar.rows[0];
    // Today is the last cell, the oldest day the first.
    EXPECT_EQ(web_days[89].name, QStringLiteral("2026-12-13 重启失败"));
    EXPECT_TRUE(
        web_days[89].description.contains(QStringLiteral("检查 2 次，正常 1 次，重启 1 次")))
        << web_days[89].description.toStdString();
    EXPECT_EQ(web_days[88].name, QStringLiteral("2026-12-12 服务曾停止，已拉起"));
    EXPECT_TRUE(web_days[88].description.contains(QStringLiteral("检查 3 次，正常 2 次")))
        << web_days[88].description.toStdString();
    EXPECT_TRUE(web_days[88].description.contains(QStringLiteral("最长 42 ms")))
        << web_days[88].description.toStdString();
    EXPECT_EQ(web_days[87].name, QStringLiteral("2026-12-11 重启失败"));
    EXPECT_EQ(web_days[0].name, QStringLiteral("2026-09-15 无记录"));
    EXPECT_EQ(bar.rows[1][89].name, QStringLiteral("2026-12-13 服务曾停止，已拉起"));
    EXPECT_EQ(bar.rows[2][89].name, QStringLiteral("2026-12-13 无记录"));
    // The tool tip the mouse shows is the description the screen reader reads.
    const QAbstractItemModel& days = *overview_->days_table().model();
    const auto cell = [&days](int row, int col, int role) {
        return days.index(row, col).data(role);
    };
    EXPECT_EQ(cell(0, 89, Qt::ToolTipRole).toString(), web_days[89].description);
    // Colours: the day's worst; a day without cycles keeps the palette's own.
    EXPECT_EQ(cell(0, 89, Qt::BackgroundRole).value<QBrush>().color(),
              level_colour(history::level::failed));
    EXPECT_EQ(cell(0, 88, Qt::BackgroundRole).value<QBrush>().color(),
              level_colour(history::level::recovered));
    EXPECT_EQ(cell(1, 89, Qt::BackgroundRole).value<QBrush>().color(),
              level_colour(history::level::recovered));
    EXPECT_FALSE(cell(0, 0, Qt::BackgroundRole).isValid());
}

TEST_F(Overview, FollowsTheGuardsAsTheyChangeAndOpensAGuardsWindowFromItsRow) {
    main_window* web = guard("web", "10.0.0.5");
    main_window* db = guard("db", "10.0.0.6");
    ASSERT_TRUE(web && db);
    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));
    QTableWidget& table = overview_->guards_table();
    ASSERT_EQ(table.rowCount(), 2);
    EXPECT_EQ(table.item(0, 6)->text(), QStringLiteral("—"));

    // A cycle changes the guard; the overview follows on its own, history included.
    cycle(web, [](fake_server& s) { s.restart_status = s.retry_status = 1; });
    EXPECT_TRUE(wait_until(
        [&] {
            return table.item(0, 0)->text() == QStringLiteral("失败") &&
                   table.item(0, 6)->text() == QStringLiteral("0.0%");
        },
        5000))
        << table.item(0, 0)->text().toStdString() << " " << table.item(0, 6)->text().toStdString();

    // The idle state's colour is the palette's.
    main_window* spare = guard("spare", "10.0.0.7", false);
    ASSERT_TRUE(wait_until([&] { return table.rowCount() == 3; }, 5000));
    QPalette p = overview_->palette();
    p.setColor(QPalette::Mid, QColor(1, 2, 3));
    overview_->setPalette(p);
    EXPECT_EQ(table.item(2, 0)->data(Qt::DecorationRole).value<QColor>(), QColor(1, 2, 3));

    // Double click on the bar's row, then Return on the table's: each brings its window up.
    db->hide();
    spare->hide();
    QTableView& days = overview_->days_table();
    const QRect cell = days.visualRect(days.model()->index(1, 89));
    // A real double click: press and release, then the second press.
    QTest::mouseClick(days.viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(days.viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_TRUE(db->isVisible());
    EXPECT_FALSE(spare->isVisible());
    table.setFocus();
    table.setCurrentCell(0, 1);
    QTest::keyClick(&table, Qt::Key_Down);
    QTest::keyClick(&table, Qt::Key_Down);
    QTest::keyClick(&table, Qt::Key_Return);
    EXPECT_TRUE(spare->isVisible());
}

TEST_F(Overview, EveryTextFitsItsColumnAndTheBarFitsTheWindow) {
    main_window* web = guard("web", "10.0.0.5");
    ASSERT_TRUE(web);
    web->guard().mute_until(at(13, 0));
    cycle(web, [](fake_server& s) { s.open_failure = ssh::failure::auth_failed; });
    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));
    QTableWidget& table = overview_->guards_table();
    const QFontMetrics fm = table.fontMetrics();
    const QFontMetrics header = table.horizontalHeader()->fontMetrics();
    for (int col = 0; col < table.columnCount(); ++col) {
        const QString title = table.horizontalHeaderItem(col)->text();
        EXPECT_GE(table.columnWidth(col), header.horizontalAdvance(title)) << title.toStdString();
        const QString text = table.item(0, col)->text();
        EXPECT_GE(table.columnWidth(col), fm.horizontalAdvance(text)) << text.toStdString();
    }
    EXPECT_TRUE(table.item(0, 10)->text().startsWith(QStringLiteral("暂停至 ")));
    QTableView& days = overview_->days_table();
    // All 90 days are on screen at once, without a scroll bar.
    EXPECT_GE(days.viewport()->width(), days.columnWidth(0) * 90);
}

TEST_F(Overview, AGuardInMaintenanceShowsThatStateInItsOwnColourUntilItEnds) {
    main_window* web = guard("web", "10.0.0.5");
    main_window* db = guard("db", "10.0.0.6");
    ASSERT_TRUE(web && db);
    cycle(db, [](fake_server& s) { s.restart_status = s.retry_status = 1; });
    ASSERT_TRUE(web->guard().maintain_for(90).isEmpty());
    // A failing cycle in maintenance does not make the guard look failed.
    cycle(web, [](fake_server& s) { s.restart_status = s.retry_status = 1; });
    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));

    const seen_table table = seen(&overview_->guards_table());
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0][0].name, QStringLiteral("维护中"));
    EXPECT_EQ(table.rows[0][0].description,
              QStringLiteral("维护至 ") +
                  mute_end_text(web->guard().snapshot().maintenance_until, server_->clock) +
                  QStringLiteral("（本机时间）：只检查，不重启，不告警"));
    EXPECT_EQ(table.rows[1][0].name, QStringLiteral("失败"));
    EXPECT_TRUE(table.rows[1][0].description.isEmpty());
    QTableWidget& rows = overview_->guards_table();
    const QColor maintained = rows.item(0, 0)->data(Qt::DecorationRole).value<QColor>();
    for (const guard_look look :
         {guard_look::idle, guard_look::counting, guard_look::muted, guard_look::failed}) {
        EXPECT_NE(maintained, look_colour(look, overview_->palette()));
    }

    // Ended, the guard shows how it stands again.
    ASSERT_TRUE(web->guard().maintain_for(0).isEmpty());
    overview_->refresh();
    EXPECT_NE(rows.item(0, 0)->text(), QStringLiteral("维护中"));
    EXPECT_NE(rows.item(0, 0)->data(Qt::DecorationRole).value<QColor>(), maintained);
}

TEST_F(Overview, BeyondADozenGuardsTheBarScrollsAndItsDaysStillFit) {
    std::vector<guard_snapshot> guards(30);
    for (std::size_t i = 0; i < guards.size(); ++i) {
        guards[i].settings_file = dir_.path() + QStringLiteral("/g%1.ini").arg(i);
        guards[i].fields.ip = QStringLiteral("10.0.1.%1").arg(i + 1);
    }
    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show_guards(guards, at(10, 0));
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));
    QTableView& days = overview_->days_table();
    ASSERT_EQ(days.model()->rowCount(), 30);
    // The window stays on the screen: the bar shows a dozen rows and scrolls to the rest.
    EXPECT_LT(days.height(), days.rowHeight(0) * 13);
    EXPECT_TRUE(days.verticalScrollBar()->isVisible());
    EXPECT_GE(days.viewport()->width(), days.columnWidth(0) * 90);
    EXPECT_EQ(days.model()->headerData(29, Qt::Vertical).toString(), QStringLiteral("10.0.1.30 —"));
}

// A cycle as the history keeps it, `minutes` before 10:00.
history::cycle_record past(int minutes, history::level level, const char* outcome, const char* text,
                           const char* reason = "", std::optional<std::int64_t> login = 40) {
    history::cycle_record c;
    c.time = at(10, 0) - minutes * 60;
    c.service = "nginx";
    c.outcome = outcome;
    c.outcome_text = text;
    c.outcome_level = level;
    c.decided_by = level == history::level::healthy     ? "is-active"
                   : level == history::level::recovered ? "restart"
                                                        : "login";
    c.reason = reason;
    c.login_ms = login;
    c.checks = {{"is-active", 15}, {"restart", level == history::level::healthy ? 0 : 300}};
    c.restarted = level != history::level::healthy;
    return c;
}

using History = Overview;

TEST_F(History, CtrlHOnAnOverviewRowListsThatGuardsCyclesNewestFirstFilteredByOutcome) {
    const QString web_file = dir_.path() + "/web.ini";
    record(web_file, {
                         past(3 * 24 * 60, history::level::failed, "restart_failed", "重启失败",
                              "sudo: a password is required"),
                         past(90, history::level::healthy, "running", "服务正常"),
                         past(60, history::level::recovered, "restarted", "服务曾停止，已拉起"),
                         past(30, history::level::failed, "connection_failed", "连接失败",
                              "Connection refused", std::nullopt),
                     });
    main_window* web = guard("web", "10.0.0.5");
    main_window* db = guard("db", "10.0.0.6", false);
    ASSERT_TRUE(web && db);
    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));
    overview_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(overview_.get()));
    QTableWidget& table = overview_->guards_table();
    table.setFocus();
    table.setCurrentCell(0, 1);
    QTest::keySequence(overview_.get(), QKeySequence(Qt::CTRL | Qt::Key_H));
    ASSERT_EQ(history_windows().size(), 1u);
    history_window& h = *history_windows()[0];
    EXPECT_EQ(h.guard_file(), web_file);
    EXPECT_TRUE(h.windowTitle().contains(QStringLiteral("10.0.0.5")))
        << h.windowTitle().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h));

    const seen_table list = seen(&h.cycles_list());
    EXPECT_EQ(list.role, QAccessible::Table);
    EXPECT_EQ(list.name, QStringLiteral("检查记录"));
    const auto texts = [](const seen_table& t) {
        std::vector<QStringList> rows;
        for (const auto& row : t.rows) {
            QStringList cells;
            for (const seen_cell& c : row) cells << c.name;
            rows.push_back(cells);
        }
        return rows;
    };
    // Time, outcome, deciding check, reason, login, restart; the day-old failure is outside
    // the 24 hours.
    const std::vector<QStringList> day = {
        {"2026-12-13 09:30:00", "连接失败", "登录", "Connection refused", "—", "是"},
        {"2026-12-13 09:00:00", "服务曾停止，已拉起", "重启", "—", "40 ms", "是"},
        {"2026-12-13 08:30:00", "服务正常", "服务状态", "—", "40 ms", "否"},
    };
    EXPECT_EQ(texts(list), day);
    EXPECT_EQ(h.status().text(), QStringLiteral("最近 24 小时共 3 次检查，最新的在最上面。"));
    // The chart: a login point for each cycle that logged in, every check time, the marks.
    EXPECT_EQ(h.login_series().count(), 2);
    EXPECT_EQ(h.check_series().count(), 3);
    EXPECT_EQ(h.recovered_marks().count(), 1);
    EXPECT_EQ(h.failed_marks().count(), 1);

    // The filter offers each outcome of the span, worst first, and lists only its cycles.
    QComboBox& filter = h.outcome_filter();
    QStringList offered;
    for (int i = 0; i < filter.count(); ++i) offered << filter.itemText(i);
    EXPECT_EQ(offered, QStringList({"全部（3 次）", "连接失败（1 次）",
                                    "服务曾停止，已拉起（1 次）", "服务正常（1 次）"}));
    // A screen reader names the combo box by what is chosen.
    EXPECT_EQ(seen(&filter).name, QStringLiteral("全部（3 次）"));
    filter.setFocus();
    QTest::keyClick(&filter, Qt::Key_Down);
    QTest::keyClick(&filter, Qt::Key_Down);
    EXPECT_EQ(seen(&filter).name, QStringLiteral("服务曾停止，已拉起（1 次）"));
    EXPECT_EQ(texts(seen(&h.cycles_list())), std::vector<QStringList>{day[1]});
    EXPECT_EQ(h.status().text(),
              QStringLiteral("最近 24 小时共 3 次检查，列出其中 1 次“服务曾停止，已拉起”。"));

    // A longer span keeps the outcome chosen and brings the older cycles in.
    h.range_choice().setFocus();
    QTest::keyClick(&h.range_choice(), Qt::Key_Down);
    EXPECT_EQ(h.range_choice().currentText(), QStringLiteral("7 天"));
    EXPECT_EQ(filter.currentText(), QStringLiteral("服务曾停止，已拉起（1 次）"));
    filter.setCurrentIndex(0);
    const seen_table week = seen(&h.cycles_list());
    ASSERT_EQ(week.rows.size(), 4u);
    EXPECT_EQ(week.rows[3][0].name, QStringLiteral("2026-12-10 10:00:00"));
    EXPECT_EQ(week.rows[3][3].name, QStringLiteral("sudo: a password is required"));
    EXPECT_EQ(h.failed_marks().count(), 2);

    // The chart takes its colours from the palette, as the widgets around it do.
    QPalette dark = h.palette();
    dark.setColor(QPalette::Base, QColor(20, 20, 24));
    dark.setColor(QPalette::Text, QColor(230, 230, 230));
    h.setPalette(dark);
    EXPECT_EQ(h.chart_view().chart()->backgroundBrush().color(), QColor(20, 20, 24));
    EXPECT_EQ(h.chart_view().chart()->legend()->labelColor(), QColor(230, 230, 230));

    // The same window comes up again rather than a second one; the guard without cycles has
    // an empty list that says why.
    overview_->open_history(0);
    EXPECT_EQ(history_windows().size(), 1u);
    overview_->open_history(1);
    ASSERT_EQ(history_windows().size(), 2u);
    history_window* empty =
        history_windows()[0] == &h ? history_windows()[1] : history_windows()[0];
    EXPECT_EQ(empty->cycles_list().model()->rowCount(), 0);
    EXPECT_EQ(empty->status().text(),
              QStringLiteral("最近 24 小时没有检查记录。换一个更长的范围再看。"));
}

TEST_F(History, TheGuardsTrayEntryOpensItsHistoryWithTheCyclesItRan) {
    main_window* web = guard("web", "10.0.0.5");
    ASSERT_TRUE(web);
    cycle(web, [](fake_server& s) { s.restart_status = s.retry_status = 1; });
    ASSERT_TRUE(flush_history());
    const tray_guard entry = tray_guard_of(web->guard(), *web);
    ASSERT_TRUE(entry.history);
    entry.history();
    ASSERT_EQ(history_windows().size(), 1u);
    history_window& h = *history_windows()[0];
    EXPECT_EQ(h.guard_file(), web->guard().snapshot().settings_file);
    const seen_table list = seen(&h.cycles_list());
    ASSERT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(list.rows[0][1].name, QStringLiteral("重启失败"));
    EXPECT_EQ(list.rows[0][5].name, QStringLiteral("否"));
}

// The program's history windows come from its module, loaded at the first one, and read the
// process's database and clock; without the module the operator is told why and what to do.
TEST_F(History, TheProgramOpensTheWindowFromItsModuleOrSaysWhyItCannot) {
    const QString web_file = dir_.path() + "/web.ini";
    record(web_file, {past(60, history::level::recovered, "restarted", "服务曾停止，已拉起"),
                      past(30, history::level::failed, "connection_failed", "连接失败",
                           "Connection refused", std::nullopt)});
    main_window* web = guard("web", "10.0.0.5", false);
    ASSERT_TRUE(web);
    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));
    const auto shown = [] {
        std::vector<QWidget*> out;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QStringLiteral("历史")) out.push_back(w);
        }
        return out;
    };

    {
        const scoped_history_window_maker missing(
            history_module_maker("vorn-guard-history-missing.so"));
        overview_->open_history(0);
        tray_guard_of(web->guard(), *web).history();
        EXPECT_TRUE(shown().empty());
        const QString said = QStringLiteral(
            "历史窗口打不开：显示历史的模块 vorn-guard-history.so 没能载入（原因："
            "vorn-guard-history-missing.so is not installed）。"
            "请重新安装 vorn-guard 软件包，然后再打开历史。");
        EXPECT_EQ(boxes_, (std::vector<QString>{said, said}));
    }

    boxes_.clear();
    const scoped_history_window_maker module(history_module_maker(history_module_file));
    overview_->open_history(0);
    ASSERT_EQ(shown().size(), 1u);
    QWidget* h = shown()[0];
    // The module's own class: the copy linked into this test does not know the window.
    EXPECT_STREQ(h->metaObject()->className(), "vorn::history_window");
    EXPECT_EQ(qobject_cast<history_window*>(h), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(h));
    EXPECT_TRUE(h->windowTitle().contains(QStringLiteral("10.0.0.5")))
        << h->windowTitle().toStdString();
    auto* list = h->findChild<QTableView*>(QStringLiteral("检查记录"));
    ASSERT_NE(list, nullptr);
    const seen_table cycles = seen(list);
    ASSERT_EQ(cycles.rows.size(), 2u);
    EXPECT_EQ(cycles.rows[0][cycles_model::outcome].name, QStringLiteral("连接失败"));
    EXPECT_EQ(cycles.rows[1][cycles_model::outcome].name, QStringLiteral("服务曾停止，已拉起"));
    QWidget* chart = nullptr;
    for (QWidget* w : h->findChildren<QWidget*>()) {
        if (w->accessibleName() == QStringLiteral("登录与检查耗时图")) chart = w;
    }
    ASSERT_NE(chart, nullptr);
    EXPECT_TRUE(chart->isVisible());
    EXPECT_GE(chart->height(), chart->fontMetrics().height() * 16);
    // Asked again, from the tray too, the same window comes up.
    overview_->open_history(0);
    tray_guard_of(web->guard(), *web).history();
    EXPECT_EQ(shown().size(), 1u);
    EXPECT_TRUE(boxes_.empty());
}

// The reports the overview's menus make: the CSV where the operator says, the month's page in
// the browser.
TEST_F(History, ExportsAndTheMonthlyReportGoWhereTheOperatorAsked) {
    const QString web_file = dir_.path() + "/web.ini";
    record(web_file, {past(90, history::level::healthy, "running", "服务正常"),
                      past(60, history::level::failed, "restart_failed", "=1+2", "x")});
    record(dir_.path() + "/gone.ini", {past(20, history::level::healthy, "running", "服务正常")});
    main_window* web = guard("web", "10.0.0.5", false);
    ASSERT_TRUE(web);
    overview_ = std::make_unique<overview_window>(*windows_);
    overview_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overview_.get()));

    const auto action = [](QMenu* menu, const QString& path) -> QAction* {
        for (const QString& step : path.split(u'/')) {
            QAction* found = nullptr;
            if (menu == nullptr) return nullptr;
            emit menu->aboutToShow();
            for (QAction* a : menu->actions()) {
                if (a->text() == step) found = a;
            }
            if (found == nullptr) return nullptr;
            if (found->menu() == nullptr) return found;
            menu = found->menu();
        }
        return nullptr;
    };
    const auto bar_menu = [this](const QString& title) -> QMenu* {
        for (QAction* a : overview_->menu_bar().actions()) {
            if (a->text() == title) return a->menu();
        }
        return nullptr;
    };

    // One guard's day, from its row's context menu.
    desktop_.chosen = dir_.path() + "/web.csv";
    std::unique_ptr<QMenu> row_menu(overview_->row_menu(0));
    QAction* day = action(row_menu.get(), QStringLiteral("导出 CSV(&E)…/最近 24 小时…"));
    ASSERT_TRUE(day);
    day->trigger();
    ASSERT_EQ(desktop_.files_asked.size(), 1u);
    EXPECT_TRUE(desktop_.files_asked[0].save);
    EXPECT_TRUE(desktop_.files_asked[0].suggested.endsWith(".csv"))
        << desktop_.files_asked[0].suggested.toStdString();
    EXPECT_TRUE(desktop_.files_asked[0].filter.startsWith(QStringLiteral("CSV 表格 (*.csv)")))
        << desktop_.files_asked[0].filter.toStdString();
    QFile web_csv(desktop_.chosen);
    ASSERT_TRUE(web_csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(web_csv.readAll()).split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();  // header, 2 cycles, the end
    EXPECT_TRUE(lines[0].startsWith("time,guard,service,outcome,outcome_text"));
    EXPECT_TRUE(lines[2].contains(QStringLiteral(",restart_failed,'=1+2,failed,")))
        << lines[2].toStdString();
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(boxes_.back(),
              QStringLiteral("已导出最近 24 小时的 2 次检查到 %1。").arg(desktop_.chosen));

    // Every guard's week from the menu bar, a guard no longer open included.
    desktop_.chosen = dir_.path() + "/all.csv";
    QAction* all = action(bar_menu(QStringLiteral("报告(&R)")),
                          QStringLiteral("导出 CSV(&E)…/全部守护最近 7 天…"));
    ASSERT_TRUE(all);
    all->trigger();
    QFile all_csv(desktop_.chosen);
    ASSERT_TRUE(all_csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(all_csv.readAll().count("\r\n"), 4);
    // Cancelled: nothing written, nothing said.
    desktop_.chosen.clear();
    const std::size_t said = boxes_.size();
    all->trigger();
    EXPECT_EQ(boxes_.size(), said);

    // This month's report, written beside the database and handed to the browser.
    QAction* month =
        action(bar_menu(QStringLiteral("报告(&R)")), QStringLiteral("月度报告(&M)…/2026-12"));
    ASSERT_TRUE(month);
    month->trigger();
    ASSERT_EQ(desktop_.opened.size(), 1u);
    EXPECT_EQ(desktop_.opened[0], dir_.path() + "/reports/report-2026-12.html");
    QFile page(desktop_.opened[0]);
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(page.readAll());
    // The open guard by its row's name, the other by its file.
    EXPECT_TRUE(html.contains(
        QStringLiteral("<td>10.0.0.5 —</td><td>nginx</td><td class=\"n\">50.0%</td>")))
        << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("<td>gone.ini</td>"))) << html.toStdString();
    // Without a browser the operator is told where the file is.
    desktop_.viewer_there = false;
    month->trigger();
    EXPECT_TRUE(boxes_.back().contains(QStringLiteral("请用浏览器打开这个文件")))
        << boxes_.back().toStdString();
}

}  // namespace
}  // namespace vorn::test
