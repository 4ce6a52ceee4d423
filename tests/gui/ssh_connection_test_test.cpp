#include "ssh/connection_test.h"

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/platform.h"
#include "ssh/ssh_library.h"
#include "ui_main_window.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct open_call {
    std::string host;
    std::int32_t port;
    std::string user;
    std::string password;
};

// The real window with a scripted SSH library and recorded message boxes.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        vorn::platform().program_directory = [this] { return dir.path(); };
        vorn::platform().message_box = [this](const QString& text) {
            boxes.push_back(text);
            if (on_box) on_box();
        };
        vorn::ssh_api().init = [](std::int32_t) { return 0; };
        vorn::ssh_api().open = [this](const char* host, std::int32_t port, const char* user,
                                      const char* password) {
            opens.push_back({host, port, user, password});
            return open_result;
        };
        vorn::ssh_api().channel_exec = [](std::int32_t, const char*, std::int32_t*) {
            ADD_FAILURE() << "the connection test runs no command";
            return static_cast<const char*>(nullptr);
        };
        vorn::ssh_api().close = [this](std::int32_t handle, const char* text) {
            closes.push_back(handle);
            EXPECT_EQ(text, nullptr);
            boxes_before_close.push_back(boxes.size());
            return 0;
        };
        window = std::make_unique<vorn::main_window>();
    }

    void TearDown() override {
        window.reset();
        vorn::state().busy = false;
        vorn::state().session = 0;
        vorn::reset_ssh_api();
        vorn::reset_platform();
    }

    void fill(const QString& host, const QString& port, const QString& user,
              const QString& password) {
        auto& ui = window->controls();
        ui.编辑框1->setText(host);
        ui.编辑框2->setText(port);
        ui.编辑框3->setText(user);
        ui.编辑框4->setText(password);
    }

    void click() { QTest::mouseClick(window->controls().按钮1, Qt::LeftButton); }

    QTemporaryDir dir;
    std::unique_ptr<vorn::main_window> window;
    std::vector<QString> boxes;
    std::function<void()> on_box;
    std::vector<open_call> opens;
    std::vector<std::int32_t> closes;
    std::vector<std::size_t> boxes_before_close;
    std::int32_t open_result = 0;
};

TEST_F(ConnectionTest, MissingFieldOrBusyRefusesWithoutOpening) {
    struct row {
        const char* name;
        QString host, port, user, password;
        bool busy;
        QString box;
    };
    const QString fill_in = QStringLiteral("请填写远程信息");
    const QString wait = QStringLiteral("正在执行命令，请等待");
    const row rows[] = {
        {"all empty", "", "", "", "", false, fill_in},
        {"host empty", "", "22", "u", "p", false, fill_in},
        {"port empty", "h", "", "u", "p", false, fill_in},
        {"user empty", "h", "22", "", "p", false, fill_in},
        {"password empty", "h", "22", "u", "", false, fill_in},
        {"user empty while busy: field check first", "h", "22", "", "p", true, fill_in},
        {"all filled while busy", "h", "22", "u", "p", true, wait},
    };
    for (const row& r : rows) {
        boxes.clear();
        fill(r.host, r.port, r.user, r.password);
        vorn::state().busy = r.busy;
        vorn::state().session = 42;
        click();
        EXPECT_EQ(boxes, std::vector<QString>{r.box}) << r.name;
        EXPECT_EQ(vorn::state().session, 42) << r.name;
    }
    EXPECT_TRUE(opens.empty());
    EXPECT_TRUE(closes.empty());
}

TEST_F(ConnectionTest, OpenResultDecidesMessageAndClose) {
    struct row {
        std::int32_t handle;
        QString box;
        std::vector<std::int32_t> closes;
    };
    const row rows[] = {
        {1, QStringLiteral("SSH连接成功"), {1}},
        {7, QStringLiteral("SSH连接成功"), {7}},
        {0, QStringLiteral("SSH连接失败"), {}},
        {-1, QStringLiteral("SSH连接失败"), {}},
    };
    fill("10.0.0.5", "22", "root", "secret");
    for (const row& r : rows) {
        boxes.clear();
        closes.clear();
        boxes_before_close.clear();
        open_result = r.handle;
        click();
        EXPECT_EQ(boxes, std::vector<QString>{r.box}) << r.handle;
        EXPECT_EQ(closes, r.closes) << r.handle;
        EXPECT_EQ(vorn::state().session, r.handle);
        // The close comes only after the box was dismissed.
        for (std::size_t seen : boxes_before_close) EXPECT_EQ(seen, 1u) << r.handle;
    }
}

TEST_F(ConnectionTest, FieldsReachOpenAsTyped) {
    struct row {
        QString host, port, user, password;
        open_call expected;
    };
    const row rows[] = {
        {"10.0.0.5", "22", "root", "pw", {"10.0.0.5", 22, "root", "pw"}},
        {" ", " ", " ", " ", {" ", 0, " ", " "}},
        {" host ", " 2222", " vornguard", "p w ", {" host ", 2222, " vornguard", "p w "}},
        {"h", "70000", "u", "p", {"h", 70000, "u", "p"}},
        {"h", "22abc", "u", "p", {"h", 22, "u", "p"}},
        {"服务器", "22", "用户", "密码", {"服务器", 22, "用户", "密码"}},
    };
    for (const row& r : rows) {
        opens.clear();
        fill(r.host, r.port, r.user, r.password);
        click();
        ASSERT_EQ(opens.size(), 1u) << r.host.toStdString();
        EXPECT_EQ(opens[0].host, r.expected.host);
        EXPECT_EQ(opens[0].port, r.expected.port);
        EXPECT_EQ(opens[0].user, r.expected.user);
        EXPECT_EQ(opens[0].password, r.expected.password);
    }
}

TEST_F(ConnectionTest, ClosesItsOwnHandleEvenIfAGuardCycleStoredAnother) {
    fill("h", "22", "u", "p");
    open_result = 3;
    on_box = [] { vorn::state().session = 9; };  // a cycle opened its session meanwhile
    click();
    EXPECT_EQ(closes, std::vector<std::int32_t>{3});
    EXPECT_EQ(vorn::state().session, 9);
}

TEST_F(ConnectionTest, OutOfRangePortIsRefusedByTheRealLayer) {
    // Only open goes to the real layer; it must refuse before connecting.
    vorn::ssh_api().open = [this](const char* host, std::int32_t port, const char* user,
                                  const char* password) {
        opens.push_back({host, port, user, password});
        return vorn::ssh::ssh_open(host, port, user, password);
    };
    fill("127.0.0.1", "70000", "u", "p");
    click();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].port, 70000);
    EXPECT_EQ(boxes, std::vector<QString>{QStringLiteral("SSH连接失败")});
    EXPECT_TRUE(closes.empty());
}

}  // namespace
