// Two guards in one process against the real server: each window on its own settings file runs
// its own cycle through the real SSH layer while the other keeps counting, the sandbox's nginx is
// restarted once for each, and each cycle is written to its own file's log. The clock is the real
// one, moved forward by the test to bring each check near.

#include "engine/cycle_runner.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/window_probe.h"
#include "support/event_wait.h"
#include "support/files.h"
#include "support/sandbox_details.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace {

using vorn::test::read_file;
using vorn::test::wait_until;

int lines_containing(const std::string& text, const std::string& part) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

TEST(TwoGuardsInOneProcess, EachRestartsNginxAndLogsBesideItsOwnFile) {
    const std::optional<vorn::test::sandbox_details> details = vorn::test::read_sandbox_details();
    if (geteuid() != 0 || !details) {
        GTEST_SKIP() << "SKIPPED: needs root and the sandbox server (ctest's sandbox_start)";
    }
    QTemporaryDir home;
    QTemporaryDir settings;
    ASSERT_TRUE(home.isValid() && settings.isValid());
    // A home of our own, so the server's key lands in a known_hosts of ours.
    std::optional<std::string> old_home;
    if (const char* h = std::getenv("HOME")) old_home = h;
    setenv("HOME", home.path().toUtf8().constData(), 1);

    std::atomic<vorn::date_time> skipped{0};
    std::vector<QString> boxes;
    vorn::platform_seams seams = vorn::real_platform();
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes.push_back(text); };
    seams.cycle.now = [&skipped] { return vorn::local_now() + skipped.load(); };
    seams.notify = [](const vorn::notification&, vorn::notification_done done) {
        if (done) done(true, {});
    };
    const std::string calls_before = read_file(details->calls_log);
    {
        vorn::scoped_platform platform(std::move(seams));
        vorn::scoped_program_directory here(settings.path());
        vorn::guard_windows guards;
        const QString files[] = {settings.path() + QStringLiteral("/web-a.ini"),
                                 settings.path() + QStringLiteral("/web-b.ini")};
        std::vector<vorn::main_window*> windows;
        for (const QString& file : files) {
            vorn::main_window* w = guards.open_or_raise(file);
            ASSERT_NE(w, nullptr);
            const vorn::window_controls& c = w->roles();
            c.host->setText(QString::fromStdString(details->host));
            c.port->setText(QString::number(details->port));
            c.user->setText(QString::fromStdString(details->user));
            c.password->setText(QString::fromStdString(details->password));
            c.services[1]->setChecked(true);  // Nginx
            c.interval->setText(QStringLiteral("1"));
            c.start->click();
            ASSERT_TRUE(countdown_timer(*w).isActive());
            windows.push_back(w);
            // The next guard is armed half a minute later, so its check falls due after this
            // one's: one nginx restarted twice at the same moment fails to bind its port.
            skipped += 30;
        }
        ASSERT_TRUE(boxes.empty());
        for (vorn::main_window* w : windows) {
            SCOPED_TRACE(w->guard().snapshot().settings_file.toStdString());
            // This guard's check a second from now; the other keeps counting meanwhile.
            skipped += w->guard().snapshot().next_check - (vorn::local_now() + skipped.load()) - 1;
            ASSERT_TRUE(wait_until([w] { return w->guard().snapshot().busy; }, 10000));
            ASSERT_TRUE(wait_until(
                [w] {
                    return !vorn::cycle_running() && !w->guard().snapshot().busy &&
                           !w->roles().outcome->text().isEmpty();
                },
                90000))
                << "the cycle did not end";
            for (vorn::main_window* other : windows) EXPECT_TRUE(countdown_timer(*other).isActive());
        }
        for (vorn::main_window* w : windows) {
            SCOPED_TRACE(w->guard().snapshot().settings_file.toStdString());
            EXPECT_TRUE(w->roles().outcome->text().endsWith(QStringLiteral(" 已重启")))
                << w->roles().outcome->text().toStdString();
            const std::string log = read_file(w->guard().log_path().toStdString());
            EXPECT_EQ(lines_containing(log, "outcome 已重启"), 1) << log;
            EXPECT_EQ(lines_containing(log, "settings in " + w->guard().snapshot().settings_file.toStdString()), 1)
                << log;
        }
        EXPECT_NE(windows[0]->guard().log_path(), windows[1]->guard().log_path());
        guards.close_all();
        ASSERT_TRUE(wait_until([&guards] { return guards.windows().isEmpty(); }, 20000));
    }
    // Restarted once for each guard.
    const std::string calls = read_file(details->calls_log).substr(calls_before.size());
    EXPECT_EQ(lines_containing(calls, "sudo systemctl restart nginx"), 2) << calls;
    for (const char* name : {"/web-a.ini", "/web-b.ini"}) {
        EXPECT_NE(read_file(settings.path().toStdString() + name)
                      .find("\nport=" + std::to_string(details->port)),
                  std::string::npos);
    }
    if (old_home) setenv("HOME", old_home->c_str(), 1);
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
