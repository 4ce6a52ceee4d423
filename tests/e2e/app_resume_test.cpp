// Resume across a real restart: a window is started by hand with 启动后自动开始守护 on, closed,
// and the real program is started again on the same settings file. Without a click it counts
// down and restarts the sandbox's nginx.

#include "engine/cycle_runner.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/child_process.h"
#include "support/event_wait.h"
#include "support/files.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

int count_restarts(const std::string& calls_log) {
    return vorn::test::count_lines(vorn::test::read_file(calls_log),
                                   "sudo systemctl restart nginx");
}

TEST(ResumeAfterRestart, TheRestartedProgramGuardsWithoutAClick) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: the sandbox server needs root";
    const auto details = vorn::test::read_sandbox_details();
    if (!details) GTEST_SKIP() << "SKIPPED: no sandbox server (run through ctest as root)";
    QTemporaryDir dir, home;
    const QString conf = dir.filePath(QStringLiteral("web.ini"));
    // The password in clear, as an earlier version kept it: this test's session may have no
    // keyring to hand it to the next run.
    {
        std::ofstream f(conf.toStdString());
        f << "[confi]\nip=" << details->host << "\nport=" << details->port << "\nuser="
          << details->user << "\npwd=" << details->password << "\ntime=1\n";
    }
    {
        vorn::platform_seams seams = vorn::real_platform();
        seams.message_box = [](QWidget*, const QString& text) {
            ADD_FAILURE() << "message box: " << text.toStdString();
        };
        vorn::scoped_platform fakes(seams);
        vorn::main_window window(conf);
        window.roles().services[1]->setChecked(true);
        window.roles().start->click();
        ASSERT_NE(window.guard().snapshot().next_check, 0);
        window.guard().set_resume(true);
        window.close();
    }
    const int before = count_restarts(details->calls_log);
    // A home of its own, so the server's key lands in a known_hosts of ours.
    std::optional<vorn::test::scoped_home> as_home(std::in_place, home.path().toStdString());
    vorn::test::child_process program(
        {VORN_GUARD_PROGRAM, "-platform", "offscreen", "--config", conf.toStdString()});
    as_home.reset();
    const std::string log = vorn::log_path_for(conf).toStdString();
    EXPECT_TRUE(vorn::test::wait_until(
        [&] { return vorn::test::read_file(log).find("resuming the guard") != std::string::npos; },
        20000))
        << vorn::test::read_file(log);
    // One interval of one minute, then the cycle. Its own log line is waited for: other tests
    // restart the same sandbox's nginx meanwhile, so a new line in the call log proves nothing yet.
    EXPECT_TRUE(vorn::test::wait_until(
        [&] { return vorn::test::read_file(log).find("outcome 已重启") != std::string::npos; },
        130000))
        << vorn::test::read_file(log);
    EXPECT_GT(count_restarts(details->calls_log), before);
    program.stop(std::chrono::seconds(10));
    EXPECT_NE(vorn::test::read_file(log).find("vorn-guard exited"), std::string::npos)
        << vorn::test::read_file(log);
}

}  // namespace
