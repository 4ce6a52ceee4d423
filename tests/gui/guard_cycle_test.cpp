#include "support/guard_fixture.h"

#include "guard/service_catalogue.h"

#include <QTimer>

namespace vorn::testing {
namespace {

using strings = std::vector<std::string>;

const std::string nginx_check = "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l";
const std::string nginx_restart = "sudo systemctl restart nginx";

class GuardCycle : public guard_fixture {
protected:
    // Arms `choice` with a one-minute interval at 10:00, lets the check fall due at 10:01 and
    // returns the SSH calls of that cycle.
    strings one_cycle(int choice) {
        ssh_->log.clear();
        clock_ = at(10, 0);
        start(choice, "1");
        tick_at(at(10, 1));
        EXPECT_TRUE(wait_for_worker());
        if (state().worker_thread.joinable()) state().worker_thread.join();
        return ssh_->calls();
    }
};

TEST_F(GuardCycle, StartRefusesInOrderAndLeavesTheScheduleAlone) {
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
        for (QRadioButton* radio : {ui().单选框3, ui().单选框4, ui().单选框5, ui().单选框6,
                                    ui().单选框7}) {
            radio->setAutoExclusive(false);
            radio->setChecked(false);
            radio->setAutoExclusive(true);
        }
        if (r.choice != 0) {
            start(r.choice, r.interval);
        } else {
            ui().编辑框6->setText(r.interval);
            ui().按钮2->click();
        }
        EXPECT_EQ(boxes_, std::vector<QString>{r.box});
        EXPECT_EQ(state().next_check.load(), 0);
        EXPECT_EQ(state().interval_minutes.load(), 0);
        EXPECT_FALSE(window_->timer().isActive());
        EXPECT_EQ(status(), QStringLiteral("待运行"));
    }
}

TEST_F(GuardCycle, BlankFieldsPassAndIntervalOneCountsDownOneMinute) {
    fill_connection(" ", " ", " ", " ");
    start(2, "1");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(state().service_choice.load(), 2);
    EXPECT_EQ(state().service_name, QStringLiteral("Nginx"));
    EXPECT_EQ(state().interval_minutes.load(), 1);
    EXPECT_EQ(state().next_check.load(), at(10, 1));
    EXPECT_TRUE(window_->timer().isActive());
    EXPECT_EQ(window_->timer().interval(), 1000);
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时1分0秒"));
    tick_at(at(10, 0, 1));
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时0分59秒"));
}

TEST_F(GuardCycle, DueOnlyWhenNoWholeSecondIsLeft) {
    start(2, "120");
    tick_at(at(11, 0));  // exactly one hour left
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天1时0分0秒"));
    tick_at(at(11, 59, 59));
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时0分1秒"));
    EXPECT_FALSE(state().busy.load());
    ssh_->hold_open = true;
    tick_at(at(12, 0));
    EXPECT_EQ(status(), QStringLiteral("正在查询Nginx状态..."));
    EXPECT_FALSE(window_->timer().isActive());
    EXPECT_TRUE(state().busy.load());
    EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, false));
    // The connection fields, Connect and the postpone length stay usable during a cycle.
    for (QWidget* w : {static_cast<QWidget*>(ui().编辑框1), static_cast<QWidget*>(ui().编辑框4),
                       static_cast<QWidget*>(ui().按钮1), static_cast<QWidget*>(ui().组合框1)}) {
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    }

    // A due tick while busy rewrites the caption and starts no second cycle.
    window_->timer().start(1000);
    ui().标签6->setText("x");
    tick_at(at(12, 0, 1));
    EXPECT_EQ(status(), QStringLiteral("正在查询Nginx状态..."));
    EXPECT_FALSE(window_->timer().isActive());
    ssh_->release_open();
    ASSERT_TRUE(wait_for_worker());
    const strings calls = ssh_->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("open", 0) == 0; }),
              1);
}

TEST_F(GuardCycle, CompletedCycleRestartsAndCountsDownFromItsEnd) {
    start(2, "5");
    ssh_->check_answers = {std::string("0\n")};
    tick_at(at(10, 5));
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(ssh_->calls(), (strings{"open 10.0.0.5:22 root secret", "exec 7 " + nginx_check,
                                      "pause 1000", "pause 1000", "exec 7 " + nginx_restart,
                                      "pause 1000", "close 7"}));
    // Three one-second pauses: the next check is five minutes after the cycle's end.
    EXPECT_EQ(state().next_check.load(), at(10, 10, 3));
    EXPECT_EQ(state().session.load(), 7);
    EXPECT_FALSE(state().busy.load());
    EXPECT_TRUE(window_->timer().isActive());
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时5分0秒"));
    EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
    EXPECT_EQ(ui().标签9->text(), QStringLiteral("10:05 已重启"));
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(GuardCycle, EachServiceSendsItsOwnCommands) {
    for (const service_option& row : service_catalogue()) {
        SCOPED_TRACE(row.radio);
        const strings calls = one_cycle(row.choice);
        EXPECT_EQ(state().service_name, QString::fromUtf8(row.display_name));
        ASSERT_EQ(calls.size(), 7u);
        EXPECT_EQ(calls[1], std::string("exec 7 ") + row.check_command);
        EXPECT_EQ(calls[4], std::string("exec 7 ") + row.restart_command);
    }
}

TEST_F(GuardCycle, PollingUntilAnAnswerWithinFifteenAttempts) {
    struct row {
        const char* what;
        std::deque<std::optional<std::string>> answers;
        int expected_checks;
        bool restarted;
        const char* outcome;
    };
    std::deque<std::optional<std::string>> fourteen_empty(14, std::string());
    fourteen_empty[3] = std::nullopt;  // a null text counts as no answer too
    std::deque<std::optional<std::string>> answer_on_15th = fourteen_empty;
    answer_on_15th.push_back(std::string("3\n"));
    std::deque<std::optional<std::string>> fifteen_empty = fourteen_empty;
    fifteen_empty.push_back(std::string());
    const row rows[] = {
        {"answer on the 1st", {std::string("2\n")}, 1, true, "10:01 已重启"},
        {"answer on the 15th", answer_on_15th, 15, true, "10:01 已重启"},
        {"fifteen empty answers", fifteen_empty, 15, false, "10:01 查询无应答"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ssh_->check_answers = r.answers;
        const strings calls = one_cycle(2);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "exec 7 " + nginx_check),
                  r.expected_checks);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "exec 7 " + nginx_restart),
                  r.restarted ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "close 7"), 1);
        EXPECT_EQ(calls.back(), "close 7");
        EXPECT_EQ(ui().标签9->text(), QString::fromUtf8(r.outcome));
        // Whatever the ending, the window is unlocked and the next check is one interval away.
        EXPECT_FALSE(state().busy.load());
        EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
        EXPECT_TRUE(window_->timer().isActive());
        EXPECT_EQ(state().next_check.load(), clock_.load() + 60);
    }
}

TEST_F(GuardCycle, PollBudgetOfFifteenSeconds) {
    // Each attempt takes the command's time plus the one-second pause.
    struct row {
        const char* what;
        std::int64_t seconds_per_exec;
        int expected_checks;
    };
    const row rows[] = {
        // Attempts start at 0, 4, 8, 12 s: the fifth would start at 16 s and is not made.
        {"16 s ends the poll", 3, 4},
        // Attempts start at 0, 5, 10, 15 s: exactly 15 s still gets its attempt.
        {"15 s still polls", 4, 4},
        // Attempts start at 0 and 15 s; the third would start at 30 s.
        {"slow answers", 14, 2},
        // The second attempt would start at 16 s.
        {"one slow answer", 15, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ssh_->check_answers = std::deque<std::optional<std::string>>(20, std::string());
        ssh_->seconds_per_exec = r.seconds_per_exec;
        const strings calls = one_cycle(2);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "exec 7 " + nginx_check),
                  r.expected_checks);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "exec 7 " + nginx_restart), 0);
        EXPECT_EQ(calls.back(), "close 7");
        EXPECT_TRUE(ui().标签9->text().endsWith(QStringLiteral("查询超时")));
        EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
    }
}

TEST_F(GuardCycle, RefusedConnectionIsRetriedAtTheNextInterval) {
    start(2, "2");
    ssh_->open_result = -1;
    tick_at(at(10, 2));
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(ssh_->calls(), strings{"open 10.0.0.5:22 root secret"});
    EXPECT_EQ(state().session.load(), -1);
    EXPECT_EQ(ui().标签9->text(), QStringLiteral("10:02 连接失败"));
    EXPECT_EQ(state().next_check.load(), at(10, 4));
    EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时2分0秒"));
    EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
    EXPECT_FALSE(state().busy.load());

    // The server is back and the operator fixed the password meanwhile.
    ssh_->open_result = 9;
    ssh_->log.clear();
    ui().编辑框4->setText("right");
    ui().编辑框1->setText("");
    tick_at(at(10, 4));
    ASSERT_TRUE(wait_for_worker());
    const strings calls = ssh_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "open :22 root right");  // an emptied field goes out empty
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "exec 9 " + nginx_restart), 1);
    EXPECT_EQ(ui().标签9->text(), QStringLiteral("10:04 已重启"));
}

TEST_F(GuardCycle, ServiceAndIntervalAreFixedByTheLastAcceptedStart) {
    start(2, "10");
    EXPECT_EQ(state().next_check.load(), at(10, 10));
    // Start while counting: full interval from now, and the service may change.
    clock_ = at(10, 3);
    start(4, "3");
    EXPECT_EQ(state().next_check.load(), at(10, 6));
    EXPECT_EQ(state().service_choice.load(), 4);
    // A refused interval after another radio: the countdown goes on, but with the new service.
    ui().单选框7->setChecked(true);
    ui().编辑框6->setText("0");
    ui().按钮2->click();
    EXPECT_EQ(boxes_.back(), QStringLiteral("请填写有效的检查间隔（至少1分钟）"));
    EXPECT_EQ(state().service_choice.load(), 5);
    EXPECT_EQ(state().service_name, QStringLiteral("MySQL"));
    EXPECT_EQ(state().next_check.load(), at(10, 6));
    EXPECT_TRUE(window_->timer().isActive());
    // Editing the interval without Start changes nothing.
    ui().编辑框6->setText("60");
    tick_at(at(10, 6));
    ASSERT_TRUE(wait_for_worker());
    const strings calls = ssh_->calls();
    EXPECT_EQ(calls.at(1), "exec 7 ps aux | grep 'mysqld' | grep -v 'grep' | wc -l");
    EXPECT_EQ(state().next_check.load(), clock_.load() + 3 * 60);
}

TEST_F(GuardCycle, EachCycleReplacesTheWorkerHandle) {
    // The second cycle takes over the slot that still holds the first one's handle; keeping a
    // joinable handle there would end the process.
    start(2, "1");
    tick_at(at(10, 1));
    ASSERT_TRUE(wait_for_worker());
    EXPECT_TRUE(state().worker_thread.joinable());
    tick_at(clock_.load() + 60);
    ASSERT_TRUE(wait_for_worker());
    EXPECT_TRUE(state().worker_thread.joinable());
    const strings calls = ssh_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close 7"), 2);
}

TEST_F(GuardCycle, ClosingTheWindowMidCycleTouchesNothingFreed) {
    start(2, "1");
    ssh_->hold_open = true;
    tick_at(at(10, 1));
    ASSERT_TRUE(wait_until([&] { return !ssh_->calls().empty(); }));
    window_->close();
    window_.reset();  // shut_down releases the handle; the worker runs on
    EXPECT_FALSE(state().worker_thread.joinable());
    ssh_->release_open();
    ASSERT_TRUE(wait_for_worker());
    // The worker finished its SSH work without a window to report to.
    const strings calls = ssh_->calls();
    EXPECT_EQ(calls.back(), "close 7");
    EXPECT_FALSE(state().busy.load());
}

TEST_F(GuardCycle, CycleWithoutAServiceFallsBackToIdle) {
    // Only reachable through a direct refresh with nothing armed.
    state().next_check = at(9, 0);
    refresh_countdown();
    ASSERT_TRUE(wait_for_worker());
    EXPECT_TRUE(ssh_->calls().empty());
    EXPECT_FALSE(state().busy.load());
    EXPECT_EQ(state().next_check.load(), 0);
    EXPECT_EQ(status(), QStringLiteral("待运行"));
    EXPECT_EQ(guard_controls_enabled(), std::vector<bool>(8, true));
    EXPECT_FALSE(window_->timer().isActive());
}

}  // namespace
}  // namespace vorn::testing
