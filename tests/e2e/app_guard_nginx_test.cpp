// The whole guard against a real server: the sandbox sshd on 127.0.0.1, nginx running as the test
// user, and `sudo`/`systemctl` shims that record each call and really restart that nginx. The
// pauses and the SSH layer are the real ones; the clock is the real one, moved forward by the test
// to bring the next check near instead of waiting out whole minutes.

#include "support/files.h"
#include "support/sandbox_server.h"
#include "support/sandbox_window_fixture.h"
#include "support/temp_dir.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using vorn::test::count_lines;
using vorn::test::nginx_master_pid;
using vorn::test::read_file;

class GuardAgainstSandbox : public vorn::test::sandbox_window_fixture {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "SKIPPED: the sandbox server needs root (it creates a test user "
                            "and runs sshd); run the tests as root to cover the real guard";
        }
        // A sandbox of our own: this test stops and starts its sshd, which would disturb
        // other tests sharing one.
        sandbox_ = std::make_unique<vorn::test::sandbox_server>();
        ASSERT_TRUE(sandbox_->details().has_value());
        details_ = *sandbox_->details();
        // An empty home of our own, so the server's key lands in a known_hosts of ours.
        as_home_.emplace(home_.path());
        open_window(details_);
    }

    void TearDown() override {
        close_window();
        as_home_.reset();
        sandbox_.reset();
    }

    // Brings the next check to `seconds` from now instead of waiting out a whole minute, then
    // lets the real countdown run into it and the cycle end.
    void run_cycle_soon(int seconds = 1) {
        start_cycle_soon(seconds);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_cycle_end(60000)) << "the cycle did not end";
    }

    std::unique_ptr<vorn::test::sandbox_server> sandbox_;
    vorn::test::sandbox_details details_;
    vorn::test::temp_dir home_;
    std::optional<vorn::test::scoped_home> as_home_;
};

TEST_F(GuardAgainstSandbox, RestartsNginxSurvivesALostServerAndRecovers) {
    const vorn::window_controls& c = window_->roles();
    const std::string dir = details_.dir;
    const std::string calls_log = details_.calls_log;

    arm_nginx_every_minute();
    EXPECT_EQ(window_->guard().snapshot().interval_minutes, 1);

    // 1. A real cycle: nginx gets a new master process and the countdown starts again.
    const long first_master = nginx_master_pid(dir);
    ASSERT_GT(first_master, 0);
    run_cycle_soon();
    EXPECT_TRUE(c.outcome->text().endsWith(QStringLiteral(" 已重启")))
        << c.outcome->text().toStdString();
    std::string calls = read_file(calls_log);
    EXPECT_EQ(count_lines(calls, "sudo systemctl restart nginx"), 1) << calls;
    EXPECT_EQ(count_lines(calls, "systemctl restart nginx"), 1) << calls;
    const long second_master = nginx_master_pid(dir);
    EXPECT_NE(second_master, first_master);
    EXPECT_EQ(kill(static_cast<pid_t>(second_master), 0), 0)
        << "the new nginx master is not running";
    expect_counting_and_unlocked();

    // 2. The server goes away: the cycle fails, says so, and the guard keeps counting.
    ASSERT_EQ(sandbox_->run("stop-sshd"), 0);
    run_cycle_soon();
    EXPECT_TRUE(c.outcome->text().endsWith(QStringLiteral(" 连接失败")))
        << c.outcome->text().toStdString();
    EXPECT_EQ(read_file(calls_log), calls) << "no restart may be sent without a session";
    EXPECT_EQ(nginx_master_pid(dir), second_master);
    expect_counting_and_unlocked();

    // 3. The server is back: the next cycle restarts nginx again.
    ASSERT_EQ(sandbox_->run("start-sshd"), 0);
    run_cycle_soon();
    EXPECT_TRUE(c.outcome->text().endsWith(QStringLiteral(" 已重启")))
        << c.outcome->text().toStdString();
    calls = read_file(calls_log);
    EXPECT_EQ(count_lines(calls, "sudo systemctl restart nginx"), 2) << calls;
    EXPECT_NE(nginx_master_pid(dir), second_master);
    expect_counting_and_unlocked();
    EXPECT_TRUE(boxes_.empty());
    // Restarted, then failed, then restarted: two changes, two alerts.
    EXPECT_EQ(notes_.size(), 2u);
}

}  // namespace
