// 总览 as a screen reader meets it: the guards' table (a row per guard, its state, uptime and
// restarts from the history) and the bar of the last 90 days (a cell a day, named by its worst
// outcome, its numbers in the tool tip), after cycles against the scripted SSH server. A double
// click or Return on a row brings that guard's window up.

#include "app/overview/overview_window.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "engine/history_recorder.h"
#include "history/store.h"
#include "support/window_guard_fixture.h"

#include <QAccessible>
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

    QTemporaryDir dir_;
    QString db_ = dir_.path() + "/history.sqlite";
    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
    date_time clock_ = at(10, 0);
    std::vector<QString> boxes_;
    desktop_record desktop_;
    scoped_program_directory here_{dir_.path()};
    scoped_platform seams_{fake_platform(server_, boxes_, desktop_)};
    scoped_history_file history_{db_};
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
    QTableWidget& days = overview_->days_table();
    EXPECT_EQ(days.item(0, 89)->toolTip(), web_days[89].description);
    // Colours: the day's worst; a day without cycles keeps the palette's own.
    EXPECT_EQ(days.item(0, 89)->background().color(), level_colour(history::level::failed));
    EXPECT_EQ(days.item(0, 88)->background().color(), level_colour(history::level::recovered));
    EXPECT_EQ(days.item(1, 89)->background().color(), level_colour(history::level::recovered));
    EXPECT_EQ(days.item(0, 0)->background().style(), Qt::NoBrush);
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
    QTableWidget& days = overview_->days_table();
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
    QTableWidget& days = overview_->days_table();
    // All 90 days are on screen at once, without a scroll bar.
    EXPECT_GE(days.viewport()->width(), days.columnWidth(0) * 90);
}

}  // namespace
}  // namespace vorn::test
