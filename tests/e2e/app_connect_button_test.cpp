// The window's connect button against the sandbox's real sshd: a right password and a wrong one.

#include "app/main_window.h"
#include "app/platform.h"
#include "app/settings_location.h"
#include "ssh/session.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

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
    seams.open_ssh = [&](const ssh::endpoint& where) {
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

}  // namespace
