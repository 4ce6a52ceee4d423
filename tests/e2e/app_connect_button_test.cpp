// The window's connect button against the sandbox's real sshd: a right password and a wrong one.

#include "app/main_window.h"
#include "app/platform.h"
#include "app/settings_location.h"
#include "ssh/session.h"
#include "support/files.h"
#include "support/private_sandbox.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

namespace {

namespace ssh = vorn::ssh;

// An empty HOME, so the host key goes into the test's own known_hosts, never the real one.
class ConnectButton : public ::testing::Test {
  protected:
    void SetUp() override {
        auto d = vorn::test::read_sandbox_details();
        if (!d) {
            std::cerr << "\n*** SKIPPED: no sandbox server (run ctest as root so "
                         "scripts/ssh_sandbox.sh can start it) ***\n\n";
            GTEST_SKIP() << "no sandbox server: the end-to-end tests need root";
        }
        server = *d;
        ASSERT_TRUE(home.valid());
        as_home.emplace(home.path());
        ssh::ssh_init();
    }

    vorn::test::sandbox_details server;
    vorn::test::temp_dir home;
    std::optional<vorn::test::scoped_home> as_home;
};

TEST_F(ConnectButton, AgainstTheRealServer) {
    QTemporaryDir program_dir;
    std::vector<QString> boxes;
    int opened = 0;
    vorn::platform_seams seams = vorn::real_platform();
    vorn::scoped_program_directory here(program_dir.path());
    seams.message_box = [&](QWidget*, const QString& text) { boxes.push_back(text); };
    seams.cycle.open = [&](const ssh::endpoint& where) {
        ssh::open_result r = ssh::ssh_open(where);
        opened += r.opened ? 1 : 0;
        return r;
    };
    vorn::scoped_platform scoped(seams);
    {
        vorn::main_window window;
        const auto& ui = window.roles();
        ui.host->setText(QString::fromStdString(server.host));
        ui.port->setText(QString::number(server.port));
        ui.user->setText(QString::fromStdString(server.user));
        ui.password->setText(QString::fromStdString(server.password));
        QTest::mouseClick(ui.connect, Qt::LeftButton);
        ui.password->setText(QStringLiteral("wrong"));
        QTest::mouseClick(ui.connect, Qt::LeftButton);
    }
    EXPECT_EQ(boxes,
              (std::vector<QString>{QStringLiteral("SSH连接成功"), QStringLiteral("SSH连接失败")}));
    EXPECT_EQ(opened, 1);
}

// 连接 to a host that ~/.ssh/config routes through a bastion: the window needs nothing new, and the
// bastion's own log shows the forward it opened to the target.
TEST_F(ConnectButton, ThroughAJumpHost) {
    vorn::test::private_sandbox bastion("VORN_SANDBOX_BASTION=1");
    ASSERT_TRUE(bastion.details());
    std::filesystem::create_directories(home.path() + "/.ssh");
    std::ofstream(home.path() + "/.ssh/config")
        << "Host guarded-behind\n  HostName " << server.host << "\n  ProxyJump " << server.user
        << "@127.0.0.1:" << bastion.details()->port << "\n";
    const auto forwards = [&] {
        return std::atoi(vorn::test::command_output(VORN_SANDBOX_SCRIPT " forwards '" +
                                                    bastion.details()->dir + "' " +
                                                    std::to_string(server.port))
                             .c_str());
    };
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
        QTest::mouseClick(ui.connect, Qt::LeftButton);
    }
    EXPECT_EQ(boxes, (std::vector<QString>{QStringLiteral("SSH连接成功")}));
    EXPECT_EQ(forwards(), before + 1);
}

}  // namespace
