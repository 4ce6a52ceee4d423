#include "support/window_guard_fixture.h"

#include <QTest>

namespace vorn::test {
namespace {

using strings = std::vector<std::string>;

class ConnectButton : public window_guard_fixture {
  protected:
    void click() { QTest::mouseClick(ui().connect, Qt::LeftButton); }
};

TEST_F(ConnectButton, MissingFieldRefusesWithoutOpening) {
    const QString fill_in = QStringLiteral("请填写远程信息");
    const std::array<std::array<QString, 4>, 5> rows{{
        {"", "", "", ""},
        {"", "22", "u", "p"},
        {"h", "", "u", "p"},
        {"h", "22", "", "p"},
        {"h", "22", "u", ""},
    }};
    for (const auto& r : rows) {
        boxes_.clear();
        fill_connection(r[0], r[1], r[2], r[3]);
        click();
        EXPECT_EQ(boxes_, std::vector<QString>{fill_in});
    }
    EXPECT_TRUE(server_->calls().empty());
}

TEST_F(ConnectButton, OpenResultDecidesTheMessageAndTheSessionIsClosed) {
    fill_connection("10.0.0.5", "22", "root", "secret");
    click();
    EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("SSH连接成功")});
    EXPECT_EQ(server_->calls(), (strings{"open 10.0.0.5:22 root secret", "close"}));

    boxes_.clear();
    server_->clear();
    server_->open_failure = ssh::failure::auth_failed;
    click();
    EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("SSH连接失败")});
    EXPECT_EQ(server_->calls(), strings{"open 10.0.0.5:22 root secret"});
}

TEST_F(ConnectButton, FieldsReachOpenAsTyped) {
    struct row {
        QString host, port, user, password;
        const char* expected;
    };
    const row rows[] = {
        {"10.0.0.5", "22", "root", "pw", "open 10.0.0.5:22 root pw"},
        {" ", " ", " ", " ", "open  :0    "},
        {" host ", " 2222", " vornguard", "p w ", "open  host :2222  vornguard p w "},
        {"h", "70000", "u", "p", "open h:70000 u p"},
        {"h", "22abc", "u", "p", "open h:22 u p"},
        {"服务器", "22", "用户", "密码", "open 服务器:22 用户 密码"},
    };
    for (const row& r : rows) {
        server_->clear();
        fill_connection(r.host, r.port, r.user, r.password);
        click();
        const strings calls = server_->calls();
        ASSERT_FALSE(calls.empty()) << r.expected;
        EXPECT_EQ(calls.front(), r.expected);
    }
}

TEST_F(ConnectButton, OutOfRangePortIsRefusedByTheRealLayer) {
    platform_seams seams = platform();
    seams.cycle.open = real_platform().cycle.open;
    scoped_platform real_ssh(seams);
    fill_connection("127.0.0.1", "70000", "u", "p");
    click();
    EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("SSH连接失败")});
}

}  // namespace
}  // namespace vorn::test
