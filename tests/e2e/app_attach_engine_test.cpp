// A desktop start while the guards run in the background service: its window is a view of the
// service's guard. Over two intervals the sandbox's nginx is restarted once per interval, not
// twice; a Start and a 延时 from the window reach the service; a closed window leaves the guard
// running there and says so once; a service that goes away is said in the window, which then
// runs nothing of its own.

#include "app/desktop/platform.h"
#include "app/process/guard_link.h"
#include "app/process/instance_handover.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "engine/settings_location.h"
#include "support/event_wait.h"
#include "support/files.h"
#include "support/program_modules.h"
#include "support/sandbox_server.h"
#include "support/temp_dir.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

class AttachToService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: the sandbox server needs root";
        if (!server_.details()) GTEST_SKIP() << "SKIPPED: no sandbox server of its own";
        ASSERT_TRUE(dir_.valid());
        for (const std::string& d : {bin_, home_, runtime_, credentials_}) fs::create_directory(d);
        fs::permissions(runtime_, fs::perms::owner_all);
        for (const char* name : {"vorn-guard", "vorn-guard-engine"}) {
            const std::string from =
                std::string(name) == "vorn-guard" ? VORN_GUARD_PROGRAM : VORN_ENGINE_PROGRAM;
            fs::copy_file(from, bin_ + "/" + name, fs::copy_options::overwrite_existing);
        }
        vorn::test::copy_modules_beside(VORN_ENGINE_PROGRAM, bin_);
        const sandbox_details& d = *server_.details();
        {
            std::ofstream conf(conf_);
            conf << "[confi]\nip=" << d.host << "\nport=" << d.port << "\nuser=" << d.user
                 << "\ntime=1\nresume=1\narmed_service=2\narmed_time=1\n";
            std::ofstream credential(credentials_ + "/conf");
            credential << d.password << "\n";
        }
        fs::permissions(credentials_ + "/conf", fs::perms::owner_read | fs::perms::owner_write);
        // This process meets the service where a desktop start of the same user would.
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime_));
    }
    void TearDown() override {
        if (engine_ > 0) {
            ::kill(engine_, SIGKILL);
            ::waitpid(engine_, nullptr, 0);
        }
    }

    void start_engine() {
        engine_ = ::fork();
        if (engine_ == 0) {
            ::setenv("HOME", home_.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
            ::setenv("CREDENTIALS_DIRECTORY", credentials_.c_str(), 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("QT_QPA_PLATFORM");
            if (std::freopen(journal_.c_str(), "w", stderr) == nullptr) ::_exit(126);
            const std::string program = bin_ + "/vorn-guard-engine";
            ::execl(program.c_str(), program.c_str(), "--headless", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(engine_, 0);
        ASSERT_TRUE(
            wait_until([this] { return journal().find("running ") != std::string::npos; }, 30000))
            << journal();
    }
    std::string journal() const { return read_file(journal_); }
    int restarts() const {
        return count_lines(read_file(server_.details()->calls_log), "sudo systemctl restart nginx");
    }

    sandbox_server server_;
    temp_dir dir_;
    const std::string bin_ = dir_.file("bin");
    const std::string home_ = dir_.file("home");
    const std::string runtime_ = dir_.file("run");
    const std::string credentials_ = dir_.file("credentials");
    const std::string conf_ = bin_ + "/conf.ini";
    const std::string journal_ = dir_.file("journal");
    pid_t engine_ = -1;
};

TEST_F(AttachToService, TheWindowViewsTheServicesGuardAndItsCommandsRunThere) {
    ASSERT_NO_FATAL_FAILURE(start_engine());
    // The test's settings place is the copy's, as the service's is.
    scoped_program_directory here(QString::fromStdString(bin_));
    std::vector<QString> boxes;
    platform_seams seams = real_platform();
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes.push_back(text); };
    seams.notify = [](const notification&, notification_done done) {
        if (done) done(true, QString());
    };
    scoped_platform fakes(seams);

    const QString conf = QString::fromStdString(conf_);
    QString why;
    const QString place = handover_directory(&why, false);
    ASSERT_FALSE(place.isEmpty()) << why.toStdString();
    const handover_claim claim = claim_or_hand_over(place, conf);
    ASSERT_EQ(claim.what, handover_claim::outcome::engine_runs) << claim.why.toStdString();
    link_client service;
    ASSERT_TRUE(service.attach(place, &why)) << why.toStdString();
    guard_windows windows;
    windows.view_guards_of(service);
    main_window* window = windows.open_or_raise(conf);
    ASSERT_NE(window, nullptr);
    const guard_snapshot& shown = window->guard().snapshot();
    ASSERT_TRUE(wait_until([&] { return shown.next_check != 0 && shown.counting; }, 10000))
        << journal();
    EXPECT_EQ(shown.interval_minutes, 1);

    // Two intervals after the first restart: one restart in each, never one of a second runner.
    ASSERT_TRUE(wait_until([this] { return restarts() >= 1; }, 100000)) << journal();
    const int first = restarts();
    const auto first_at = clock_type::now();
    ASSERT_TRUE(wait_until([&] { return restarts() >= first + 2; }, 160000)) << journal();
    const auto third_at = clock_type::now();
    ASSERT_TRUE(wait_until([&] { return shown.history.size() >= 3 && !shown.busy; }, 30000));
    EXPECT_EQ(restarts(), first + 2);
    EXPECT_GE(third_at - first_at, std::chrono::seconds(100))
        << "two restarts within less than two intervals";
    EXPECT_TRUE(shown.history.front().contains(QStringLiteral("已重启")))
        << shown.history.front().toStdString();

    // Start with another interval, typed in the window, is carried out by the service.
    const window_controls& c = window->roles();
    c.password->setText(QString::fromStdString(server_.details()->password));
    c.interval->setText(QStringLiteral("2"));
    c.start->click();
    EXPECT_TRUE(wait_until([&] { return shown.interval_minutes == 2; }, 10000)) << journal();
    EXPECT_NE(journal().find("guard armed: Nginx every 2 min"), std::string::npos) << journal();

    // 延时 by an hour moves the service's next check.
    const date_time before = shown.next_check;
    c.postpone_length->setCurrentIndex(0);
    c.postpone->click();
    EXPECT_TRUE(wait_until([&] { return shown.next_check >= before + 3600; }, 10000)) << journal();
    EXPECT_NE(journal().find("postponed by 1 hour"), std::string::npos) << journal();

    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), QStringLiteral("已延时1小时"));

    // A closed window leaves the guard running there and says so, once.
    boxes.clear();
    window->close();
    ASSERT_TRUE(wait_until([&] { return windows.windows().isEmpty(); }, 10000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.back(), guard_windows::closed_view_text());
    EXPECT_EQ(::waitpid(engine_, nullptr, WNOHANG), 0) << "the service ended with the window";
    window = windows.open_or_raise(conf);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->guard().snapshot().next_check, service.latest(conf)->next_check);
    window->close();
    ASSERT_TRUE(wait_until([&] { return windows.windows().isEmpty(); }, 10000));
    EXPECT_EQ(boxes.size(), 1u) << "said again at the second close";

    // The service goes away: the window says so and runs nothing of its own.
    window = windows.open_or_raise(conf);
    ASSERT_NE(window, nullptr);
    const int restarts_before = restarts();
    ::kill(engine_, SIGTERM);
    ASSERT_EQ(::waitpid(engine_, nullptr, 0), engine_);
    engine_ = -1;
    const guard_snapshot& left = window->guard().snapshot();
    EXPECT_TRUE(
        wait_until([&] { return left.status_line == guard_windows::service_gone_text(); }, 10000));
    EXPECT_FALSE(left.counting);
    window->roles().start->click();
    window->guard().check_now();
    wait_until([] { return false; }, 2000);
    EXPECT_EQ(restarts(), restarts_before);
    EXPECT_EQ(left.status_line, guard_windows::service_gone_text());
}

}  // namespace
}  // namespace vorn::test
