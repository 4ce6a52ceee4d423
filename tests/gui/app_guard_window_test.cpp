#include "support/window_probe.h"
#include "support/window_guard_fixture.h"

#include "guard/schedule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <algorithm>

namespace vorn::test {
namespace {

using strings = std::vector<std::string>;

const std::string nginx_check = "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l";
const std::string nginx_restart = "sudo systemctl restart nginx";

using GuardWindow = window_guard_fixture;

TEST_F(GuardWindow, StartRefusesInOrderAndLeavesTheScheduleAlone) {
    struct row {
        const char* what;
        QString host, port, user, password;
        int choice;  // 0: no radio checked
        QString interval;
        QString box;
    };
    const QString fill = QStringLiteral("请先填写远程信息并测试连接");
    const QString pick = QStringLiteral("请选择需要守护的服务");
    const QString bad_interval = QStringLiteral("请填写有效的检查间隔（至少1分钟）");
    const row rows[] = {
        {"host empty", "", "22", "root", "pw", 2, "1", fill},
        {"port empty", "h", "", "root", "pw", 2, "1", fill},
        {"user empty", "h", "22", "", "pw", 2, "1", fill},
        {"password empty", "h", "22", "root", "", 2, "1", fill},
        {"fields first, then radio", "", "22", "root", "pw", 0, "", fill},
        {"no radio", "h", "22", "root", "pw", 0, "1", pick},
        {"no radio before interval", "h", "22", "root", "pw", 0, "", pick},
        {"interval empty", "h", "22", "root", "pw", 2, "", bad_interval},
        {"interval 0", "h", "22", "root", "pw", 2, "0", bad_interval},
        {"interval negative", "h", "22", "root", "pw", 2, "-5", bad_interval},
        {"interval not a number", "h", "22", "root", "pw", 2, "abc", bad_interval},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        boxes_.clear();
        fill_connection(r.host, r.port, r.user, r.password);
        uncheck_all_radios();
        if (r.choice != 0) {
            start(r.choice, r.interval);
        } else {
            ui().interval->setText(r.interval);
            ui().start->click();
        }
        EXPECT_EQ(boxes_, std::vector<QString>{r.box});
        EXPECT_EQ(state().next_check, 0);
        EXPECT_EQ(state().interval_minutes, 0);
        EXPECT_FALSE(countdown_timer(*window_).isActive());
        EXPECT_EQ(status(), QStringLiteral("待运行"));
    }
}

TEST_F(GuardWindow, BlankFieldsPassAndIntervalOneCountsDownOneMinute) {
    fill_connection(" ", " ", " ", " ");
    start(2, "1");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(state().service_choice, 2);
    EXPECT_EQ(state().service_name, QStringLiteral("Nginx"));
    EXPECT_EQ(state().interval_minutes, 1);
    EXPECT_EQ(state().next_check, at(10, 1));
    EXPECT_TRUE(countdown_timer(*window_).isActive());
    EXPECT_EQ(countdown_timer(*window_).interval(), 1000);
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时1分0秒"));
    tick_at(at(10, 0, 1));
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时0分59秒"));
}

TEST_F(GuardWindow, DueOnlyWhenNoWholeSecondIsLeftAndOneCycleAtATime) {
    start(2, "120");
    tick_at(at(11, 0));  // exactly one hour left
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天1时0分0秒"));
    tick_at(at(11, 59, 59));
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时0分1秒"));
    EXPECT_FALSE(state().busy);
    server_->hold_open = true;
    tick_at(at(12, 0));
    EXPECT_EQ(status(), QStringLiteral("正在查询Nginx状态..."));
    EXPECT_FALSE(countdown_timer(*window_).isActive());
    EXPECT_TRUE(state().busy);
    EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, false));
    // The connection fields, Connect and the postpone length stay usable during a cycle.
    for (QWidget* w :
         {static_cast<QWidget*>(ui().host), static_cast<QWidget*>(ui().password),
          static_cast<QWidget*>(ui().connect), static_cast<QWidget*>(ui().postpone_length)}) {
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    }
    // Connect refuses while a cycle runs.
    ui().connect->click();
    EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("正在执行命令，请等待")});

    // A due tick while busy rewrites the caption and starts no second cycle.
    countdown_timer(*window_).start(1000);
    ui().status->setText("x");
    tick_at(at(12, 0, 1));
    EXPECT_EQ(status(), QStringLiteral("正在查询Nginx状态..."));
    EXPECT_FALSE(countdown_timer(*window_).isActive());
    server_->release_open();
    ASSERT_TRUE(wait_for_worker());
    const strings calls = server_->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("open", 0) == 0; }),
              1);
}

TEST_F(GuardWindow, AppliesAResultFooterCountdownAndUnlock) {
    struct row {
        const char* what;
        ssh::failure open_failure;
        std::optional<int> restart_status;
        const char* count;  // what the check finds before the restart
        const char* footer;
        std::string tool_tip;  // how the newest line of the footer's tool tip ends
    };
    const row rows[] = {
        {"restarted", ssh::failure::none, 0, "1\n", "10:05 已重启", " 已重启"},
        {"stopped, brought back", ssh::failure::none, 0, "0\n", "10:05 已拉起",
         " 服务曾停止，已拉起"},
        // A failure says why in the operator's words.
        {"restart refused", ssh::failure::none, 1, "1\n", "10:05 重启失败",
         " 重启失败 — " +
             operator_reason(cycle_failure(cycle_cause::restart_command_failed, "exit status 1"))},
        {"connection refused", ssh::failure::refused, 0, "1\n", "10:05 连接失败",
         " 连接失败 — " + operator_reason(ssh_cause(ssh::failure::refused, ssh::login_refusal::none,
                                                    "Connection refused"))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        server_->clock = at(10, 0);
        server_->open_failure = r.open_failure;
        server_->restart_status = r.restart_status;
        server_->check_answers = {std::string(r.count), std::string("1\n")};
        start(2, "5");
        tick_at(at(10, 5));
        ASSERT_TRUE(wait_for_worker());
        // The next check is five minutes after the cycle's end, whichever way it ended.
        EXPECT_EQ(state().next_check, server_->clock.load() + 5 * 60);
        EXPECT_FALSE(state().busy);
        EXPECT_TRUE(countdown_timer(*window_).isActive());
        EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时5分0秒"));
        EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
        EXPECT_EQ(ui().outcome->text(), QString::fromUtf8(r.footer));
        const QString newest = ui().outcome->toolTip().section(u'\n', 0, 0);
        EXPECT_TRUE(newest.endsWith(QString::fromStdString(r.tool_tip))) << newest.toStdString();
        EXPECT_TRUE(boxes_.empty());
    }
}

TEST_F(GuardWindow, RefusedConnectionIsRetriedWithTheFieldsAsTheyStandThen) {
    start(2, "2");
    server_->open_failure = ssh::failure::refused;
    tick_at(at(10, 2));
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(server_->calls(), strings{"open 10.0.0.5:22 root secret"});
    EXPECT_EQ(ui().outcome->text(), QStringLiteral("10:02 连接失败"));
    EXPECT_EQ(state().next_check, at(10, 4));

    // The server is back and the operator fixed the password meanwhile.
    server_->open_failure = ssh::failure::none;
    server_->clear();
    ui().password->setText("right");
    ui().host->setText("");
    tick_at(at(10, 4));
    ASSERT_TRUE(wait_for_worker());
    const strings calls = server_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "open :22 root right");  // an emptied field goes out empty
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "exec " + nginx_restart), 1);
    EXPECT_EQ(ui().outcome->text(), QStringLiteral("10:04 已重启"));
}

TEST_F(GuardWindow, ServiceAndIntervalAreFixedByTheLastAcceptedStart) {
    start(2, "10");
    EXPECT_EQ(state().next_check, at(10, 10));
    // Start while counting: full interval from now, and the service may change.
    server_->clock = at(10, 3);
    start(4, "3");
    EXPECT_EQ(state().next_check, at(10, 6));
    EXPECT_EQ(state().service_choice, 4);
    // A refused interval after another radio: the countdown goes on, but with the new service.
    radio(5)->setChecked(true);
    ui().interval->setText("0");
    ui().start->click();
    EXPECT_EQ(boxes_.back(), QStringLiteral("请填写有效的检查间隔（至少1分钟）"));
    EXPECT_EQ(state().service_choice, 5);
    EXPECT_EQ(state().service_name, QStringLiteral("MySQL"));
    EXPECT_EQ(state().next_check, at(10, 6));
    EXPECT_TRUE(countdown_timer(*window_).isActive());
    // Editing the interval without Start changes nothing.
    ui().interval->setText("60");
    tick_at(at(10, 6));
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(server_->calls().at(1), "exec ps aux | grep 'mysqld' | grep -v 'grep' | wc -l");
    EXPECT_EQ(state().next_check, server_->clock.load() + 3 * 60);
}

// The window logs a "cycle" line for every result it is handed, so the lines count deliveries.
int logged_cycles(const QString& log_path) {
    QFile f(log_path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(f.readAll().count(" cycle "));
}

TEST_F(GuardWindow, AResultAfterTheWindowIsGoneIsDropped) {
    start(2, "1");
    server_->hold_open = true;
    tick_at(at(10, 1));
    ASSERT_TRUE(test::wait_until([&] { return !server_->calls().empty(); }, 10000));
    const QString log_path = window_->guard().log_path();
    window_->close();
    window_.reset();
    server_->release_open();
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(server_->calls().back(), "close");  // the worker did finish its SSH work
    EXPECT_EQ(logged_cycles(log_path), 0) << "a result reached a window that is gone";
}

// The result is already posted when the window goes, before the event loop ran it.
TEST_F(GuardWindow, AResultPostedJustBeforeTheWindowGoesIsDropped) {
    start(2, "1");
    tick_at(at(10, 1));
    // Waits without running the event loop, so the posted result stays queued.
    for (int i = 0; i < 10000 && cycle_running(); ++i) QThread::msleep(1);
    ASSERT_FALSE(cycle_running());
    const QString log_path = window_->guard().log_path();
    window_.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(logged_cycles(log_path), 0) << "a result reached a window that is gone";
}

// The mailbox on its own, with a receiver that counts what it is handed.
class counting_receiver : public QObject {
    Q_OBJECT
  public:
    Q_INVOKABLE void drain() {
        for (const std::function<void()>& deliver : mailbox->take_all()) deliver();
    }
    std::shared_ptr<result_mailbox> mailbox = std::make_shared<result_mailbox>(this);
};

TEST(ResultMailbox, DeliversOnceWhileOpenAndNeverOnceClosed) {
    struct row {
        const char* what;
        bool close_first;
        int deliveries;
    };
    const row rows[] = {{"open", false, 1}, {"closed before the result", true, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto server = std::make_shared<fake_server>();
        counting_receiver receiver;
        int delivered = 0;
        bool on_receiver_thread = false;
        if (r.close_first) receiver.mailbox->close();
        run_cycle_in_background(cycle_request{{"h", 22, "u", "p"}, 2}, fake_seams(server),
                                receiver.mailbox, [&](const cycle_result&) {
                                    ++delivered;
                                    on_receiver_thread =
                                        QThread::currentThread() == receiver.thread();
                                });
        ASSERT_TRUE(test::wait_until([] { return !cycle_running(); }, 10000));
        QCoreApplication::processEvents();
        EXPECT_EQ(server->calls().back(), "close");
        EXPECT_EQ(delivered, r.deliveries);
        if (r.deliveries > 0) {
            EXPECT_TRUE(on_receiver_thread);
        }
    }
}

TEST_F(GuardWindow, CycleWithoutAServiceFallsBackToIdle) {
    // Only reachable through a direct due tick with nothing armed.
    window_->refresh_countdown();
    ASSERT_TRUE(wait_for_worker());
    EXPECT_TRUE(server_->calls().empty());
    EXPECT_FALSE(state().busy);
    EXPECT_EQ(state().next_check, 0);
    EXPECT_EQ(status(), QStringLiteral("待运行"));
    EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
    EXPECT_FALSE(countdown_timer(*window_).isActive());
}

class Postpone : public window_guard_fixture {
  protected:
    // Picks an item the way the operator does, so the selection handler runs.
    void choose(int index) {
        ui().postpone_length->setCurrentIndex(index);
        emit ui().postpone_length->activated(index);
    }
};

TEST_F(Postpone, AddsTheChosenLengthAndRefreshesOnce) {
    struct row {
        const char* what;
        int index;  // -1: nothing chosen yet
        int clicks;
        std::int64_t added;
        const char* box;
        const char* caption;
    };
    const row rows[] = {
        // First, while the window is fresh and nothing was ever chosen.
        {"nothing chosen means a day", -1, 1, 86400, "已延时1天", "延时"},
        {"one hour", 0, 1, 3600, "已延时1小时", "延时1小时"},
        {"one day", 1, 1, 86400, "已延时1天", "延时1天"},
        {"postponements add up", 0, 2, 7200, "已延时1小时", "延时1小时"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        boxes_.clear();
        server_->clock = at(9, 0);
        start(2, "60");  // next check at 10:00
        if (r.index >= 0) choose(r.index);
        const bool counting = countdown_timer(*window_).isActive();
        for (int i = 0; i < r.clicks; ++i) QTest::mouseClick(ui().postpone, Qt::LeftButton);
        EXPECT_EQ(state().next_check, at(10, 0) + r.added);
        EXPECT_EQ(boxes_, std::vector<QString>(r.clicks, QString::fromUtf8(r.box)));
        EXPECT_EQ(ui().postpone->text(), QString::fromUtf8(r.caption));
        EXPECT_EQ(status(), QString::fromStdString(countdown_text(3600 + r.added)));
        EXPECT_EQ(countdown_timer(*window_).isActive(), counting)
            << "a postpone never restarts the countdown";
    }
}

TEST_F(Postpone, ChoosingALengthFreezesTheCountdown) {
    server_->clock = at(9, 0);
    start(2, "60");
    tick_at(at(9, 0, 30));
    const QString frozen = status();
    choose(1);
    EXPECT_FALSE(countdown_timer(*window_).isActive());
    EXPECT_EQ(status(), frozen);
    EXPECT_EQ(ui().postpone->text(), QStringLiteral("延时1天"));
    choose(0);
    choose(0);  // the same item twice
    EXPECT_FALSE(countdown_timer(*window_).isActive());
    EXPECT_EQ(ui().postpone->text(), QStringLiteral("延时1小时"));
    EXPECT_EQ(state().next_check, at(10, 0));
    EXPECT_TRUE(server_->calls().empty());

    // Long after the frozen check was due, a postpone that still lies in the past runs it now.
    server_->clock = at(12, 0);
    QTest::mouseClick(ui().postpone, Qt::LeftButton);
    EXPECT_EQ(state().next_check, at(11, 0));
    EXPECT_EQ(status(), QStringLiteral("正在查询Nginx状态..."));
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(server_->calls().back(), "close");
    EXPECT_TRUE(
        countdown_timer(*window_).isActive());  // a completed cycle starts the countdown again
}

TEST_F(Postpone, ChoosingDuringACycleRelabelsAndTheCycleRestartsTheCountdown) {
    server_->clock = at(9, 0);
    start(2, "1");
    server_->hold_open = true;
    tick_at(at(9, 1));
    choose(0);
    EXPECT_EQ(ui().postpone->text(), QStringLiteral("延时1小时"));
    EXPECT_FALSE(ui().postpone->isEnabled());
    server_->release_open();
    ASSERT_TRUE(wait_for_worker());
    EXPECT_TRUE(countdown_timer(*window_).isActive());
    EXPECT_TRUE(ui().postpone->isEnabled());
}

TEST_F(Postpone, BeforeTheGuardWasArmedNothingMoves) {
    choose(0);
    QTest::mouseClick(ui().postpone, Qt::LeftButton);
    EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("守护尚未开始，无需延时")});
    EXPECT_EQ(state().next_check, 0);
    EXPECT_EQ(status(), QStringLiteral("待运行"));
    EXPECT_FALSE(state().busy);
    EXPECT_FALSE(cycle_running());
    EXPECT_TRUE(server_->calls().empty());
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

class Outcomes : public window_guard_fixture {
  protected:
    // One due cycle with the server as scripted; returns the footer.
    QString cycle() {
        tick_at(state().next_check);
        EXPECT_TRUE(wait_for_worker());
        return ui().outcome->text();
    }
    void script(bool succeed) {
        server_->restart_status = succeed ? 0 : 1;
        server_->restart_error = succeed ? "" : "sudo: a password is required";
        // sudo then gets the password and turns it down the same way.
        server_->retry_status = server_->restart_status;
        server_->retry_words = server_->restart_error;
    }
    QString log_text() {
        QFile f(window_->guard().log_path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// Which changes are worth an alert is outcome_worth_alert's table (CycleText in the guard's
// tests); here only that the window keeps the last outcome and asks it: a failure alerts, its
// repeat does not, the change back does.
TEST_F(Outcomes, AlertOnChangeNotOnRepeat) {
    start(2, "1");
    const bool outcomes[] = {false, false, true};
    const std::vector<int> expected_notes = {1, 1, 2};
    for (std::size_t i = 0; i < std::size(outcomes); ++i) {
        SCOPED_TRACE(i);
        script(outcomes[i]);
        cycle();
        EXPECT_EQ(desktop_.notes.size(), static_cast<std::size_t>(expected_notes[i]));
    }
    const notification& failed = desktop_.notes.at(0);
    EXPECT_TRUE(failed.is_failure);
    EXPECT_TRUE(failed.summary.contains(QStringLiteral("Nginx")));
    EXPECT_TRUE(failed.summary.contains(QStringLiteral("10.0.0.5")));
    EXPECT_TRUE(failed.summary.contains(QStringLiteral("重启失败")));
    EXPECT_TRUE(failed.body.contains(
        QStringLiteral(" — 服务器的 sudo 不接受所给的密码——检查此用户在服务器上的 sudo "
                       "密码，或在 sudoers 中为重启命令设置 NOPASSWD。详情：sudo: a password is "
                       "required")))
        << failed.body.toStdString();
    EXPECT_FALSE(desktop_.notes.at(1).is_failure);
    EXPECT_FALSE(failed.summary.contains(QStringLiteral("已恢复")));
    // The change back is a recovery, and says so before what the cycle did.
    EXPECT_TRUE(desktop_.notes.at(1).summary.endsWith(QStringLiteral(": 已恢复（已重启）")))
        << desktop_.notes.at(1).summary.toStdString();

    // A new Start judges its first outcome afresh: a success after Start says nothing.
    const std::size_t before = desktop_.notes.size();
    start(2, "1");
    cycle();
    EXPECT_EQ(desktop_.notes.size(), before);
}

// Every refused login counts against the operator's address where fail2ban watches; timeouts
// and a network that is down do not, so only refusals in a row stop the guard.
TEST_F(Outcomes, TwoRefusedLoginsInARowPauseTheGuardUntilStart) {
    using f = ssh::failure;
    struct row {
        const char* what;
        std::vector<f> opens;  // how each cycle's login ends
        bool paused;
    };
    const row rows[] = {
        {"two refusals", {f::auth_failed, f::auth_failed}, true},
        {"refusal after a network failure", {f::timed_out, f::auth_failed, f::auth_failed}, true},
        {"a timeout between refusals", {f::auth_failed, f::timed_out, f::auth_failed}, false},
        {"a success between refusals", {f::auth_failed, f::none, f::auth_failed}, false},
        {"network failures only", {f::timed_out, f::refused, f::name_not_resolved}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        desktop_.notes.clear();
        start(2, "1");
        for (f open : r.opens) {
            server_->open_failure = open;
            cycle();
        }
        const QString clock = QString::fromStdString(format_clock(server_->clock.load()));
        EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
        EXPECT_FALSE(state().busy);
        if (!r.paused) {
            EXPECT_TRUE(countdown_timer(*window_).isActive());
            EXPECT_EQ(state().next_check, server_->clock.load() + 60);
            EXPECT_FALSE(ui().outcome->text().contains(QStringLiteral("暂停")));
            continue;
        }
        // The label has room for a few words; the tool tip and the log say it whole.
        EXPECT_EQ(ui().outcome->text(), clock + QStringLiteral(" 被拒·已暂停"));
        EXPECT_TRUE(ui().outcome->toolTip().contains(QStringLiteral("登录被拒，守护已暂停")));
        EXPECT_FALSE(countdown_timer(*window_).isActive());
        EXPECT_EQ(state().next_check, 0);
        EXPECT_EQ(status(), QStringLiteral("待运行"));
        EXPECT_TRUE(log_text().contains(QStringLiteral("outcome 登录被拒，守护已暂停")));
        ASSERT_FALSE(desktop_.notes.empty());
        EXPECT_TRUE(desktop_.notes.back().summary.contains(QStringLiteral("登录被拒")));
        EXPECT_TRUE(desktop_.notes.back().is_failure);
        EXPECT_TRUE(ui().outcome->toolTip().startsWith(
            QString::fromStdString(format_date_time(server_->clock.load()))));
        // No more logins until Start: no tick comes, and postpone finds nothing armed.
        server_->clear();
        server_->clock += 3600;
        QTest::qWait(50);
        ui().postpone->click();
        EXPECT_TRUE(wait_for_worker());
        EXPECT_TRUE(server_->calls().empty());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_.back(), QStringLiteral("守护尚未开始，无需延时"));
        boxes_.clear();
        // Start counts afresh: one refusal then goes on retrying.
        start(2, "1");
        EXPECT_TRUE(countdown_timer(*window_).isActive());
        EXPECT_TRUE(cycle().endsWith(QStringLiteral("连接失败")));
        EXPECT_TRUE(countdown_timer(*window_).isActive());
    }
}

TEST_F(Outcomes, FirstCycleAfterStartAlertsOnlyWhenItFails) {
    start(2, "1");
    cycle();
    EXPECT_TRUE(desktop_.notes.empty());
    server_->open_failure = ssh::failure::refused;
    start(2, "1");
    cycle();
    ASSERT_EQ(desktop_.notes.size(), 1u);
    EXPECT_TRUE(desktop_.notes[0].summary.contains(QStringLiteral("连接失败")));
}

TEST_F(Outcomes, NoNotificationServiceIsLoggedOnceAndTheGuardGoesOn) {
    desktop_.service_answers = false;
    start(2, "1");
    script(false);
    cycle();
    script(true);
    cycle();
    script(false);
    EXPECT_TRUE(cycle().endsWith(QStringLiteral("重启失败")));
    EXPECT_EQ(desktop_.notes.size(), 3u);
    EXPECT_EQ(log_text().count(QStringLiteral("no desktop notification service")), 1);
    EXPECT_TRUE(countdown_timer(*window_).isActive());
}

TEST_F(Outcomes, FooterToolTipListsTheLastTenNewestFirst) {
    // Checks 11 minutes apart: the failed restarts never come three within the restart budget's
    // 30 minutes, so the routine restart goes on at every check.
    start(2, "11");
    for (int i = 0; i < 12; ++i) {
        script(i % 3 != 0);
        cycle();
    }
    const QStringList lines = ui().outcome->toolTip().split(u'\n');
    ASSERT_EQ(lines.size(), 10);
    // Cycles 11 and 10 succeeded, 9 failed; each line carries its date and time.
    const QString newest = QString::fromStdString(format_date_time(state().next_check - 11 * 60));
    EXPECT_EQ(lines[0], newest + QStringLiteral(" 已重启"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" 已重启"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral(" 重启失败 — 服务器的 sudo 不接受所给的密码——")))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("。详情：sudo: a password is required")))
        << lines[2].toStdString();
    EXPECT_LT(lines[1], lines[0]);  // older first in time, so smaller as text
}

TEST_F(Outcomes, LogKeepsEveryEventWithoutThePassword) {
    fill_connection("srv.example", "2222", "ops", "pw-Secret-42");
    start(2, "5");
    script(false);
    cycle();
    ui().postpone_length->setCurrentIndex(0);
    emit ui().postpone_length->activated(0);
    ui().postpone->click();
    script(true);
    server_->clock = state().next_check;
    window_->refresh_countdown();
    ASSERT_TRUE(wait_for_worker());
    window_->close();
    const QString path = window_->guard().log_path();
    window_.reset();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    const char* expected[] = {"started",
                              "guard armed: Nginx every 5 min, next check",
                              "ops@srv.example:2222 Nginx",
                              "postponed by 1 hour, next check",
                              "outcome 已重启",
                              "exited"};
    // Every line is stamped and free of the password; the events come in this order (a word
    // about the keyring, where none answers, may come between them).
    std::size_t next = 0;
    for (const QString& line : lines) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("Secret"))) << line.toStdString();
        if (next < std::size(expected) && line.contains(QString::fromUtf8(expected[next]))) {
            if (next == 2) {
                EXPECT_TRUE(line.contains(QStringLiteral("重启失败")));
                EXPECT_TRUE(line.contains(QStringLiteral("restart exit status 1")));
                EXPECT_TRUE(line.contains(QStringLiteral("sudo: a password is required")));
            }
            ++next;
        }
    }
    EXPECT_EQ(next, std::size(expected)) << lines.join(u'\n').toStdString();
    EXPECT_LE(lines.size(), static_cast<qsizetype>(std::size(expected)) + 1);
}

TEST_F(Outcomes, LoginNoticeIsLoggedForACycleAndForTheConnectTestFooterUnchanged) {
    const QString notice = QStringLiteral(
        "the host key of srv.example is not recorded in /h/.ssh/known_hosts: "
        "Permission denied");
    server_->open_notice = notice.toStdString();
    fill_connection("srv.example", "22", "ops", "pw");
    ui().connect->click();
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("SSH连接成功")});
    const QStringList after_test = log_text().split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(after_test.isEmpty());
    EXPECT_TRUE(after_test.last().contains(QStringLiteral("ops@srv.example:22")))
        << after_test.last().toStdString();
    EXPECT_TRUE(after_test.last().endsWith(notice)) << after_test.last().toStdString();

    start(2, "5");
    script(true);
    EXPECT_TRUE(cycle().endsWith(QStringLiteral(" 已重启")));
    const QStringList after_cycle = log_text().split(u'\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(after_cycle.last().contains(QStringLiteral("outcome 已重启")))
        << after_cycle.last().toStdString();
    EXPECT_TRUE(after_cycle.last().endsWith(QStringLiteral("notice: ") + notice))
        << after_cycle.last().toStdString();
    EXPECT_FALSE(ui().outcome->text().contains(QStringLiteral("notice")));
}

TEST_F(Outcomes, AnUnwritableLogLeavesTheGuardRunning) {
    // The log's name is taken by a directory: no line can be written there.
    const QString log_path = window_->guard().log_path();
    window_->close();
    window_.reset();
    ASSERT_TRUE(QFile::remove(log_path));
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("vorn-guard.log")));
    window_ = std::make_unique<main_window>();
    fill_connection("10.0.0.5", "22", "root", "secret");
    start(2, "1");
    script(false);
    EXPECT_TRUE(cycle().endsWith(QStringLiteral("重启失败"))) << ui().outcome->text().toStdString();
    script(true);
    EXPECT_TRUE(cycle().endsWith(QStringLiteral("已重启")));
    EXPECT_TRUE(countdown_timer(*window_).isActive());
    EXPECT_EQ(desktop_.notes.size(), 2u);
}

TEST_F(Outcomes, DoubleClickOnTheOutcomeLineOpensTheLog) {
    QTest::mouseDClick(ui().outcome, Qt::LeftButton);
    EXPECT_EQ(desktop_.opened, std::vector<QString>{window_->guard().log_path()});
    EXPECT_EQ(QFileInfo(window_->guard().log_path()).fileName(), QStringLiteral("vorn-guard.log"));
    EXPECT_EQ(QFileInfo(window_->guard().log_path()).absolutePath(),
              QFileInfo(dir_.path()).absoluteFilePath());
}

}  // namespace
}  // namespace vorn::test

#include "app_guard_window_test.moc"
