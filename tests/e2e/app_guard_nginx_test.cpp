// The whole guard against a real server: the sandbox sshd on 127.0.0.1, nginx running as the test
// user, and `sudo`/`systemctl` shims that record each call and really restart that nginx. The
// pauses and the SSH layer are the real ones; the clock is the real one, moved forward by the test
// to bring the next check near instead of waiting out whole minutes.

#include "app/cycle_runner.h"
#include "app/main_window.h"
#include "app/platform.h"
#include "app/settings_location.h"
#include "support/files.h"
#include "support/event_wait.h"
#include "support/sandbox_details.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

using vorn::test::command_output;
using vorn::test::read_file;

using vorn::date_time;

int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
    return n;
}

long nginx_master_pid(const std::string& dir) {
    return std::atol(read_file(dir + "/nginx/nginx.pid").c_str());
}

using vorn::test::wait_until;

int sandbox(const std::string& command, const std::string& dir) {
    const std::string cmd =
        std::string(VORN_SANDBOX_SCRIPT " ") + command + " '" + dir + "' >/dev/null";
    return std::system(cmd.c_str());
}

class GuardAgainstSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "SKIPPED: the sandbox server needs root (it creates a test user "
                            "and runs sshd); run the tests as root to cover the real guard";
        }
        // A sandbox of our own: this test stops and starts its sshd, which would disturb
        // other tests sharing one.
        ASSERT_EQ(sandbox("start", dir_.path().toStdString()), 0);
        details_ = vorn::test::read_sandbox_details(dir_.path().toStdString() + "/details.env");
        ASSERT_TRUE(details_.has_value());

        // An empty home of our own, so the server's key lands in a known_hosts of ours.
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        setenv("HOME", home_.path().toUtf8().constData(), 1);

        vorn::platform_seams seams = vorn::real_platform();
        seams.message_box = [this](QWidget*, const QString& text) { boxes_.push_back(text); };
        seams.cycle.now = [this] { return vorn::local_now() + skipped_.load(); };
        // Alerts are the notifier's own tests' business; here they are only counted.
        seams.notify = [this](const vorn::notification&, vorn::notification_done done) {
            ++notes_;
            if (done) done(true, {});
        };
        seams_.emplace(std::move(seams));
        here_.emplace(settings_dir_.path());
        window_ = std::make_unique<vorn::main_window>();
        const vorn::window_controls& c = window_->roles();
        c.host->setText(QString::fromStdString(details_->host));
        c.port->setText(QString::number(details_->port));
        c.user->setText(QString::fromStdString(details_->user));
        c.password->setText(QString::fromStdString(details_->password));
    }

    void TearDown() override {
        if (window_) {
            EXPECT_TRUE(wait_until([] { return !vorn::cycle_running(); }, 60000));
            window_.reset();
        }
        seams_.reset();
        here_.reset();
        if (old_home_) setenv("HOME", old_home_->c_str(), 1);
        if (details_) sandbox("stop", dir_.path().toStdString());
    }

    // Brings the next check to `seconds` from now instead of waiting out a whole minute, then
    // lets the real countdown run into it and the cycle end.
    void run_cycle_soon(int seconds = 1) {
        skipped_ += window_->state().next_check - now() - seconds;
        ASSERT_TRUE(wait_until([this] { return window_->state().busy; }, 10000))
            << "the countdown never started a cycle";
        ASSERT_TRUE(wait_until([this] { return !window_->state().busy; }, 60000))
            << "the cycle did not end";
    }

    void expect_counting_and_unlocked() {
        const vorn::window_controls& c = window_->roles();
        EXPECT_FALSE(window_->state().busy);
        EXPECT_TRUE(window_->timer().isActive());
        for (QWidget* w :
             {static_cast<QWidget*>(c.start), static_cast<QWidget*>(c.postpone),
              static_cast<QWidget*>(c.services[1]), static_cast<QWidget*>(c.interval)}) {
            EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
        }
        const std::int64_t left = window_->state().next_check - now();
        EXPECT_GT(left, 50);
        EXPECT_LE(left, 60);
        EXPECT_TRUE(c.status->text().startsWith(QStringLiteral("下一次检查：0天0时")))
            << c.status->text().toStdString();
    }

    date_time now() const { return vorn::local_now() + skipped_.load(); }

    QTemporaryDir dir_;
    QTemporaryDir home_;
    std::atomic<date_time> skipped_{0};
    int notes_ = 0;
    std::optional<vorn::scoped_platform> seams_;
    std::optional<vorn::scoped_program_directory> here_;
    QTemporaryDir settings_dir_;
    std::optional<std::string> old_home_;
    std::optional<vorn::test::sandbox_details> details_;
    std::vector<QString> boxes_;
    std::unique_ptr<vorn::main_window> window_;
};

TEST_F(GuardAgainstSandbox, RestartsNginxSurvivesALostServerAndRecovers) {
    const vorn::window_controls& c = window_->roles();
    const std::string dir = details_->dir;
    const std::string calls_log = details_->calls_log;

    c.services[1]->setChecked(true);
    c.interval->setText("1");
    c.start->click();
    ASSERT_TRUE(boxes_.empty());
    EXPECT_EQ(window_->state().interval_minutes, 1);
    EXPECT_TRUE(window_->timer().isActive());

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
    ASSERT_EQ(sandbox("stop-sshd", dir), 0);
    run_cycle_soon();
    EXPECT_TRUE(c.outcome->text().endsWith(QStringLiteral(" 连接失败")))
        << c.outcome->text().toStdString();
    EXPECT_EQ(read_file(calls_log), calls) << "no restart may be sent without a session";
    EXPECT_EQ(nginx_master_pid(dir), second_master);
    expect_counting_and_unlocked();

    // 3. The server is back: the next cycle restarts nginx again.
    ASSERT_EQ(sandbox("start-sshd", dir), 0);
    run_cycle_soon();
    EXPECT_TRUE(c.outcome->text().endsWith(QStringLiteral(" 已重启")))
        << c.outcome->text().toStdString();
    calls = read_file(calls_log);
    EXPECT_EQ(count_lines(calls, "sudo systemctl restart nginx"), 2) << calls;
    EXPECT_NE(nginx_master_pid(dir), second_master);
    expect_counting_and_unlocked();
    EXPECT_TRUE(boxes_.empty());
    // Restarted, then failed, then restarted: two changes, two alerts.
    EXPECT_EQ(notes_, 2);
}

}  // namespace
