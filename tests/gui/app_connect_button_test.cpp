#include "support/window_guard_fixture.h"

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vorn::test {
namespace {

using strings = std::vector<std::string>;

class ConnectButton : public window_guard_fixture {
  protected:
    // A click, and the answer of the connection test it started, if any.
    void click() {
        QTest::mouseClick(ui().connect, Qt::LeftButton);
        ASSERT_TRUE(wait_for_worker());
    }
    // What the server has seen once the login reached it; with the open held, the test still
    // waits for its answer.
    strings calls_once_opened() {
        wait_until([this] { return !server_->calls().empty(); }, 5000);
        return server_->calls();
    }
};

// Lets a held open go after a while unless the test did so first: a window that waited for the
// open on its own thread would otherwise hang the test instead of failing it.
class release_later {
  public:
    release_later(std::shared_ptr<fake_server> server, std::chrono::seconds after)
        : thread_([server = std::move(server), after](std::stop_token stop) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              cv.wait_for(lock, stop, after, [] { return false; });
              if (!stop.stop_requested()) server->release_open();
          }) {}

  private:
    std::jthread thread_;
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

// While one window's login hangs, another guard's countdown ticks and its Start works; the
// window that asked takes no click or key until its answer comes, without being greyed out, and
// the process counts the test as work still running (so a close meanwhile exits at once).
TEST_F(ConnectButton, ASlowLoginHoldsOnlyTheWindowThatAsked) {
    std::vector<std::pair<QWidget*, QString>> asked;
    platform_seams seams = platform();
    seams.message_box = [&asked](QWidget* parent, const QString& text) {
        asked.emplace_back(parent, text);
    };
    scoped_platform recorded(seams);
    main_window other(dir_.path() + QStringLiteral("/other.ini"));
    const window_controls& o = other.roles();
    o.host->setText(QStringLiteral("10.0.0.6"));
    o.port->setText(QStringLiteral("22"));
    o.user->setText(QStringLiteral("root"));
    o.password->setText(QStringLiteral("pw"));

    radio(2)->setChecked(true);
    ui().interval->setText(QStringLiteral("5"));
    server_->hold_open = true;
    const release_later watchdog(server_, std::chrono::seconds(5));
    QTest::mouseClick(ui().connect, Qt::LeftButton);
    ASSERT_EQ(calls_once_opened(), strings{"open 10.0.0.5:22 root secret"})
        << "the click returned only after the answer";
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(cycle_running());

    // The asking window: clicks and keys do nothing, and nothing is greyed out.
    QTest::mouseClick(ui().start, Qt::LeftButton);
    QTest::mouseClick(ui().connect, Qt::LeftButton);
    QTest::keyClick(ui().host, Qt::Key_X);
    const QSignalSpy closed(window_.get(), &main_window::closed);
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    EXPECT_EQ(closed.count(), 0) << "Esc closed the window during the wait";
    EXPECT_EQ(state().next_check, 0) << "Start armed the guard during the wait";
    EXPECT_EQ(ui().host->text(), QStringLiteral("10.0.0.5")) << ui().host->text().toStdString();
    EXPECT_TRUE(asked.empty());
    for (QWidget* w : {static_cast<QWidget*>(ui().connect), static_cast<QWidget*>(ui().start),
                       static_cast<QWidget*>(ui().host)}) {
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    }

    // The other window: Start arms it and its countdown follows the clock.
    o.services[1]->setChecked(true);
    o.interval->setText(QStringLiteral("5"));
    QTest::mouseClick(o.start, Qt::LeftButton);
    EXPECT_EQ(other.guard().snapshot().next_check, at(10, 5));
    server_->clock = at(10, 1);
    EXPECT_TRUE(wait_until(
        [&] { return o.status->text() == QStringLiteral("下一次检查：0天0时4分0秒"); }, 3000))
        << o.status->text().toStdString();
    EXPECT_TRUE(asked.empty());

    server_->release_open();
    ASSERT_TRUE(wait_for_worker());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, window_.get());
    EXPECT_EQ(asked[0].second, QStringLiteral("SSH连接成功"));
    // One open, for the first click only; its session closed.
    EXPECT_EQ(server_->calls(), (strings{"open 10.0.0.5:22 root secret", "close"}));
    // Input counts again once the answer is in.
    QTest::mouseClick(ui().start, Qt::LeftButton);
    EXPECT_EQ(state().next_check, at(10, 6));
}

// A window that goes while its login hangs neither crashes nor hears the late answer.
TEST_F(ConnectButton, AnswerToAWindowThatWentIsDropped) {
    struct row {
        const char* what;
        bool destroy;  // deleted outright, rather than closed and left for a later delete
    };
    const row rows[] = {{"closed", false}, {"destroyed", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        window_ = std::make_unique<main_window>();
        fill_connection("10.0.0.5", "22", "root", "secret");
        boxes_.clear();
        server_->clear();
        server_->hold_open = true;
        const release_later watchdog(server_, std::chrono::seconds(5));
        QTest::mouseClick(ui().connect, Qt::LeftButton);
        ASSERT_EQ(calls_once_opened(), strings{"open 10.0.0.5:22 root secret"});
        if (r.destroy) {
            window_.reset();
        } else {
            window_->close();
        }
        server_->release_open();
        ASSERT_TRUE(wait_for_worker());
        QCoreApplication::processEvents();
        EXPECT_TRUE(boxes_.empty()) << boxes_.front().toStdString();
        EXPECT_EQ(server_->calls(), (strings{"open 10.0.0.5:22 root secret", "close"}));
    }
}

}  // namespace
}  // namespace vorn::test
