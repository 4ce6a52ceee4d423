// The window's connect button against the sandbox's real sshd: a right password and a wrong one.

#include "engine/cycle_runner.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "ssh/session.h"
#include "support/event_wait.h"
#include "support/files.h"
#include "support/sandbox_server.h"
#include "support/shared_sandbox_test.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace ssh = vorn::ssh;

using ConnectButton = vorn::test::shared_sandbox_test;

// A click on 连接 and its answer, which comes from a thread of its own within the open's bound.
void click_and_wait(QPushButton* connect) {
    QTest::mouseClick(connect, Qt::LeftButton);
    // Polls up to 15000 ms until no cycle is running, then handles pending events once so that
    // anything the finished cycle queued for the window is delivered before the caller looks at
    // the recorded boxes.
    EXPECT_TRUE(vorn::test::wait_until([] { return !vorn::cycle_running(); }, 15000));
    QCoreApplication::processEvents();
}

TEST_F(ConnectButton, AgainstTheRealServer) {
    QTemporaryDir program_dir;
    std::vector<QString> boxes;
    int opened = 0;
    // Starts from the real platform and swaps out only the message box and the open, so the
    // connection itself still goes to the real server.
    vorn::platform_seams seams = vorn::real_platform();
    vorn::scoped_program_directory here(program_dir.path());
    // Records each box's text in place of showing it; `boxes` is declared before `scoped`, so it
    // outlives every lambda that captures it.
    seams.message_box = [&](QWidget*, const QString& text) { boxes.push_back(text); };
    // Wraps the real ssh_open and counts only successful opens. The right password adds 1 and the
    // wrong one adds 0, so `opened` ends at 1.
    seams.cycle.open = [&](const ssh::endpoint& where) {
        ssh::open_result r = ssh::ssh_open(where);
        opened += r.opened ? 1 : 0;
        return r;
    };
    // Installed after the seams are complete and before the window is built. The window lives in
    // the inner scope, so it is destroyed before the expectations read `boxes` and `opened`.
    vorn::scoped_platform scoped(seams);
    {
        vorn::main_window window;
        const auto& ui = window.roles();
        ui.host->setText(QString::fromStdString(server.host));
        ui.port->setText(QString::number(server.port));
        ui.user->setText(QString::fromStdString(server.user));
        ui.password->setText(QString::fromStdString(server.password));
        click_and_wait(ui.connect);
        ui.password->setText(QStringLiteral("wrong"));
        click_and_wait(ui.connect);
    }
    // The order matters: the right password is clicked first, so success comes before failure.
    EXPECT_EQ(boxes,
              (std::vector<QString>{QStringLiteral("SSH连接成功"), QStringLiteral("SSH连接失败")}));
    EXPECT_EQ(opened, 1);
}

// 连接 to a host that ~/.ssh/config routes through a bastion: the window needs nothing new but a
// key for the bastion (which never gets the typed password), and the bastion's own log shows the
// forward it opened to the target.
TEST_F(ConnectButton, ThroughAJumpHost) {
    // A second sandbox that accepts keys and acts as the bastion; the shared `server` remains the
    // target.
    vorn::test::sandbox_server bastion(
        {.nginx = false, .env = "VORN_SANDBOX_BASTION=1 VORN_SANDBOX_KEYS=1"});
    ASSERT_TRUE(bastion.details());
    const std::string keys = home.path() + "/keys";
    // Has the bastion write its client keys under the test home. The plain ed25519 key becomes the
    // default identity that ssh picks up.
    ASSERT_EQ(bastion.run("client-keys", vorn::test::shell_quote(keys)), 0);
    std::filesystem::create_directories(home.path() + "/.ssh");
    std::filesystem::copy_file(keys + "/plain_ed25519", home.path() + "/.ssh/id_ed25519");
    // The alias guarded-behind resolves to the real target host and jumps through the bastion on
    // 127.0.0.1. The window is given only the alias.
    std::ofstream(home.path() + "/.ssh/config")
        << "Host guarded-behind\n  HostName " << server.host << "\n  ProxyJump " << server.user
        << "@127.0.0.1:" << bastion.details()->port << "\n";
    // Reads the bastion's count of forwards to the target port; atoi turns anything non-numeric
    // into 0.
    const auto forwards = [&] {
        return std::atoi(bastion.output_of("forwards", std::to_string(server.port)).c_str());
    };
    // Taken before the click, so the check is for exactly one new forward rather than an absolute
    // count.
    const int before = forwards();
    QTemporaryDir program_dir;
    std::vector<QString> boxes;
    vorn::platform_seams seams = vorn::real_platform();
    vorn::scoped_program_directory here(program_dir.path());
    seams.message_box = [&](QWidget*, const QString& text) { boxes.push_back(text); };
    vorn::scoped_platform scoped(seams);
    {
        vorn::main_window window;
        const auto& ui = window.roles();
        ui.host->setText(QStringLiteral("guarded-behind"));
        ui.port->setText(QString::number(server.port));
        ui.user->setText(QString::fromStdString(server.user));
        ui.password->setText(QString::fromStdString(server.password));
        click_and_wait(ui.connect);
    }
    EXPECT_EQ(boxes, (std::vector<QString>{QStringLiteral("SSH连接成功")}));
    EXPECT_EQ(forwards(), before + 1);
}

// A refused 连接 says why in the log, in the words a cycle's reason uses; the box stays the same.
TEST_F(ConnectButton, TheLogSaysWhyTheLoginWasRefused) {
    // A sandbox where password login is off and keys are on, so the first row can only fail on the
    // key.
    vorn::test::sandbox_server keys_only(
        {.nginx = false, .env = "VORN_SANDBOX_KEYS=1 VORN_SANDBOX_PASSWORD=0"});
    ASSERT_TRUE(keys_only.details());
    const std::string keys = home.path() + "/keys";
    ASSERT_EQ(keys_only.run("client-keys", vorn::test::shell_quote(keys)), 0);
    // The server would take this key: only its file's mode stands in the way.
    std::ofstream(keys_only.details()->dir + "/authorized_keys", std::ios::app)
        << vorn::test::read_file(keys + "/loose_ed25519.pub");
    const std::string dot_ssh = home.path() + "/.ssh";
    // A fresh ed25519 host key with an empty passphrase, written next to `.ssh` rather than into
    // it; the second row records it as the target's key.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " +
                           vorn::test::shell_quote(home.path() + "/other_host_key"))
                              .c_str()),
              0);

    struct row {
        const char* what;
        const vorn::test::sandbox_details* target;
        std::string password;
        std::function<void()> prepare;  // in the empty ~/.ssh
        std::vector<std::string> says;
    };
    const std::vector<row> rows = {
        {"a key file others may read, on a server that takes keys only",
         &*keys_only.details(),
         keys_only.details()->password,
         [&] {
             std::filesystem::copy_file(keys + "/loose_ed25519", dot_ssh + "/id_ed25519");
             // Mode 0644 makes the private key readable by group and others, which is the only
             // thing stopping the server from taking it.
             std::filesystem::permissions(dot_ssh + "/id_ed25519", std::filesystem::perms(0644));
         },
         {"authentication failed", "UNPROTECTED PRIVATE KEY FILE"}},
        {"a host key other than the recorded one",
         &server,
         server.password,
         [&] {
             // The bracketed [host]:port form is how known_hosts records a non-default port. Here
             // it pairs the target with the other key, so the key the server presents does not
             // match.
             std::ofstream(dot_ssh + "/known_hosts")
                 << "[" << server.host << "]:" << server.port << " "
                 << vorn::test::read_file(home.path() + "/other_host_key.pub");
         },
         {"host key changed"}},
        {"a wrong password",
         &server,
         "wrong",
         [] {},
         {"authentication failed", "password not accepted"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from an empty ~/.ssh, so a key or a known_hosts entry from an earlier
        // row cannot change this row's result.
        std::filesystem::remove_all(dot_ssh);
        std::filesystem::create_directories(dot_ssh);
        r.prepare();
        QTemporaryDir program_dir;
        std::vector<QString> boxes;
        vorn::platform_seams seams = vorn::real_platform();
        vorn::scoped_program_directory here(program_dir.path());
        seams.message_box = [&](QWidget*, const QString& text) { boxes.push_back(text); };
        vorn::scoped_platform scoped(seams);
        QString log_path;
        {
            vorn::main_window window;
            // Read while the window exists, since the log is read only after the window has been
            // destroyed.
            log_path = window.guard().log_path();
            const auto& ui = window.roles();
            ui.host->setText(QString::fromStdString(r.target->host));
            ui.port->setText(QString::number(r.target->port));
            ui.user->setText(QString::fromStdString(r.target->user));
            ui.password->setText(QString::fromStdString(r.password));
            click_and_wait(ui.connect);
        }
        EXPECT_EQ(boxes, std::vector<QString>{QStringLiteral("SSH连接失败")});
        const std::string prefix = "connection test " + r.target->user + "@" + r.target->host +
                                   ":" + std::to_string(r.target->port) + ": ";
        std::string said;
        std::istringstream log(vorn::test::read_file(log_path.toStdString()));
        // Keeps only the text after the prefix on the last matching line, so a later connection
        // test line overrides an earlier one.
        for (std::string line; std::getline(log, line);) {
            if (const auto at = line.find(prefix); at != std::string::npos) {
                said = line.substr(at + prefix.size());
            }
        }
        // A fatal assertion, so the phrase checks below never run against an empty string.
        ASSERT_FALSE(said.empty()) << "no connection test line in the log";
        for (const std::string& words : r.says) {
            // Each expected phrase has to appear somewhere in the reason, in any order.
            EXPECT_NE(said.find(words), std::string::npos) << said;
        }
    }
}

}  // namespace
