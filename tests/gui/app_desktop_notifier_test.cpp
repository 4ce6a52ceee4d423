#include "app/desktop/desktop_notifier.h"

#include "support/event_wait.h"
#include "support/private_bus.h"
#include "support/window_guard_fixture.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

// Stands in for the desktop's notification service: records every Notify as it arrived over
// the bus, answers like a real one, or takes calls and never answers.
class notifications_stub : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
  public:
    struct call {
        QString signature;
        QString app_name;
        uint replaces_id;
        QString app_icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expire_timeout;
    };

    bool answers_capabilities = true;
    bool answers_notify = true;
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("body-markup")};
    int capability_questions = 0;
    std::vector<call> calls;
    std::vector<uint> closed;  // ids asked to close

  public slots:
    QStringList GetCapabilities() {
        ++capability_questions;
        if (!answers_capabilities) setDelayedReply(true);
        return capabilities;
    }
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expire_timeout) {
        calls.push_back({message().signature(), app_name, replaces_id, app_icon, summary, body,
                         actions, hints, expire_timeout});
        if (!answers_notify) setDelayedReply(true);
        return replaces_id != 0 ? replaces_id : 40 + static_cast<uint>(calls.size());
    }
    void CloseNotification(uint id) { closed.push_back(id); }
};

// What a notification server sends when the operator clicks a button, on `bus`.
void click_action(QDBusConnection& bus, uint id, const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << action;
    bus.send(signal);
}

struct outcome {
    bool delivered;
    QString why;
};

class DesktopNotifier : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bus_ = new private_bus;
        QString why;
        if (!bus_->start(why)) {
            delete bus_;
            bus_ = nullptr;
            start_failure_ = why;
        }
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override {
        if (!bus_)
            GTEST_SKIP() << "SKIPPED: no private bus daemon: " << start_failure_.toStdString();
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_->address(), QStringLiteral("vorn-test-client")));
        ASSERT_TRUE(client_->isConnected()) << client_->lastError().message().toStdString();
    }
    void TearDown() override {
        if (stub_connection_) {
            stub_connection_->unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
            stub_connection_->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
            stub_connection_.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("vorn-test-stub"));
        }
        client_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("vorn-test-client"));
    }

    // The stub on a connection of its own, so its calls really cross the bus daemon.
    void serve() {
        stub_connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_->address(), QStringLiteral("vorn-test-stub")));
        ASSERT_TRUE(stub_connection_->isConnected());
        ASSERT_TRUE(
            stub_connection_->registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                             &stub, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(
            stub_connection_->registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    // Sends one notification and waits up to `wait_ms` for its outcome.
    std::optional<outcome> send(desktop_notifier& notifier, const QString& summary,
                                const QString& body, bool is_failure, int wait_ms = 10000) {
        std::optional<outcome> result;
        notifier.notify(summary, body, is_failure, [&result](bool delivered, QString why) {
            result = {delivered, why};
        });
        EXPECT_FALSE(result) << "the outcome came from inside notify()";
        wait_until([&] { return result.has_value(); }, wait_ms);
        return result;
    }

    notifications_stub stub;
    std::unique_ptr<QDBusConnection> client_;
    std::unique_ptr<QDBusConnection> stub_connection_;

    static inline private_bus* bus_ = nullptr;
    static inline QString start_failure_;
};

TEST_F(DesktopNotifier, NotificationArrivesAsSent) {
    struct row {
        const char* what;
        bool markup;
        bool is_failure;
        QString body;
        QString body_arrived;
        uchar urgency;
    };
    const row rows[] = {
        {"failure, service renders markup", true, true,
         QStringLiteral("stderr: <a href=\"x\">&amp;</a> 失败"),
         QStringLiteral("stderr: &lt;a href=\"x\"&gt;&amp;amp;&lt;/a&gt; 失败"), 2},
        {"recovery, plain-text service", false, false, QStringLiteral("nginx 已恢复 <b>"),
         QStringLiteral("nginx 已恢复 <b>"), 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        stub.calls.clear();
        stub.capabilities = r.markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
        if (!stub_connection_) {
            ASSERT_NO_FATAL_FAILURE(serve());
        }
        desktop_notifier notifier(*client_);
        const QString summary = QStringLiteral("vorn-guard: <nginx> 重启");
        const auto result = send(notifier, summary, r.body, r.is_failure);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->delivered) << result->why.toStdString();
        ASSERT_EQ(stub.calls.size(), 1u);
        const notifications_stub::call& c = stub.calls[0];
        EXPECT_EQ(c.signature, "susssasa{sv}i");
        EXPECT_EQ(c.app_name, "vorn-guard");
        EXPECT_EQ(c.replaces_id, 0u);
        EXPECT_EQ(c.app_icon, VORN_APP_ID);
        EXPECT_EQ(c.summary, summary);  // never markup
        EXPECT_EQ(c.body, r.body_arrived);
        EXPECT_TRUE(c.actions.isEmpty());
        EXPECT_EQ(c.expire_timeout, -1);
        // Urgency is a byte on the wire; services ignore it as anything else.
        ASSERT_TRUE(c.hints.contains("urgency"));
        EXPECT_EQ(c.hints["urgency"].metaType(), QMetaType::fromType<uchar>());
        EXPECT_EQ(c.hints["urgency"].value<uchar>(), r.urgency);
        EXPECT_EQ(c.hints["desktop-entry"].toString(), VORN_APP_ID);
    }
}

TEST_F(DesktopNotifier, LaterNotificationReplacesTheEarlierAndAsksCapabilitiesOnce) {
    ASSERT_NO_FATAL_FAILURE(serve());
    desktop_notifier notifier(*client_);
    QList<bool> signalled;
    QObject::connect(&notifier, &desktop_notifier::finished,
                     [&](bool delivered, const QString&) { signalled << delivered; });
    for (int i = 0; i < 3; ++i) {
        const auto result = send(notifier, QStringLiteral("n%1").arg(i), QString(), i == 1);
        ASSERT_TRUE(result && result->delivered);
    }
    ASSERT_EQ(stub.calls.size(), 3u);
    EXPECT_EQ(stub.calls[0].replaces_id, 0u);
    EXPECT_EQ(stub.calls[1].replaces_id, 41u);  // the id the stub gave the first
    EXPECT_EQ(stub.calls[2].replaces_id, 41u);
    EXPECT_EQ(stub.capability_questions, 1);
    EXPECT_EQ(signalled, (QList<bool>{true, true, true}));
}

// Buttons go out only where the service shows them; a click reaches the callback of the
// notification clicked; each key keeps its own notification and withdraws only that one.
TEST_F(DesktopNotifier, ActionsAndWithdrawalBelongToTheirKey) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const desktop_notifier::actions offered{
        {QStringLiteral("check-now"), QStringLiteral("立即检查")}};
    for (const bool with_actions : {false, true}) {
        SCOPED_TRACE(with_actions ? "service offers actions" : "service without actions");
        stub.calls.clear();
        stub.closed.clear();
        stub.capabilities = with_actions ? QStringList{"body", "actions"} : QStringList{"body"};
        desktop_notifier notifier(*client_);
        QStringList clicked;
        const auto send_as = [&](const QString& key) {
            std::optional<bool> delivered;
            notifier.notify(
                key, QString(), true, [&](bool ok, QString) { delivered = ok; }, key, offered,
                [&clicked, key](const QString& action) { clicked << key + u' ' + action; });
            EXPECT_TRUE(wait_until([&] { return delivered.has_value(); }, 5000));
        };
        send_as(QStringLiteral("a"));
        send_as(QStringLiteral("b"));
        send_as(QStringLiteral("a"));
        ASSERT_EQ(stub.calls.size(), 3u);
        EXPECT_EQ(stub.calls[0].actions,
                  with_actions ? QStringList({"check-now", "立即检查"}) : QStringList());
        EXPECT_EQ(stub.calls[1].replaces_id, 0u) << "b replaced a's notification";
        EXPECT_EQ(stub.calls[2].replaces_id, 41u);
        const uint b_id = 42;

        click_action(*stub_connection_, b_id, QStringLiteral("check-now"));
        click_action(*stub_connection_, 7, QStringLiteral("check-now"));  // not ours
        EXPECT_TRUE(wait_until([&] { return !clicked.isEmpty(); }, 3000));
        wait_until([] { return false; }, 200);
        EXPECT_EQ(clicked, QStringList{QStringLiteral("b check-now")});

        notifier.withdraw(QStringLiteral("b"));
        notifier.withdraw(QStringLiteral("c"));  // never sent: nothing to close
        EXPECT_TRUE(wait_until([&] { return !stub.closed.empty(); }, 3000));
        wait_until([] { return false; }, 200);
        EXPECT_EQ(stub.closed, std::vector<uint>{b_id});
        // Withdrawn, b starts afresh; a still replaces its own.
        send_as(QStringLiteral("b"));
        ASSERT_EQ(stub.calls.size(), 4u);
        EXPECT_EQ(stub.calls[3].replaces_id, 0u);
    }
}

TEST_F(DesktopNotifier, NobodyOwnsTheServiceName) {
    desktop_notifier notifier(*client_);
    QElapsedTimer t;
    t.start();
    const auto result = send(notifier, QStringLiteral("s"), QStringLiteral("b"), true);
    ASSERT_TRUE(result) << "no outcome within 10 s";
    EXPECT_FALSE(result->delivered);
    EXPECT_TRUE(result->why.contains("org.freedesktop.DBus.Error.ServiceUnknown"))
        << result->why.toStdString();
    // The bus answers this itself, well before any call timeout.
    EXPECT_LT(t.elapsed(), desktop_notifier::call_timeout_ms);
}

TEST_F(DesktopNotifier, ServiceThatNeverAnswersGivesUpAfterTheCallTimeout) {
    struct row {
        const char* what;
        bool capabilities;
        bool notify;
    };
    const row rows[] = {{"silent throughout", false, false},
                        {"silent once asked to show", true, false}};
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        stub.answers_capabilities = r.capabilities;
        stub.answers_notify = r.notify;
        stub.calls.clear();
        constexpr int timeout_ms = 1500;
        desktop_notifier notifier(*client_, timeout_ms);
        QElapsedTimer t;
        t.start();
        std::optional<outcome> result;
        notifier.notify(QStringLiteral("s"), QStringLiteral("b"), true,
                        [&result](bool delivered, QString why) {
                            result = {delivered, why};
                        });
        // The window's thread is back at once, well before the service could have answered.
        EXPECT_LT(t.elapsed(), 1000);
        wait_until([&] { return result.has_value(); }, 10000);
        ASSERT_TRUE(result) << "no outcome within 10 s";
        EXPECT_FALSE(result->delivered);
        EXPECT_FALSE(result->why.isEmpty());
        EXPECT_GE(t.elapsed(), timeout_ms * 3 / 4);  // coarse timers may fire a little early
        EXPECT_LT(t.elapsed(), timeout_ms + 5000);   // nowhere near D-Bus's own 25 s
        EXPECT_EQ(stub.calls.size(), r.capabilities ? 1u : 0u);
    }
}

TEST_F(DesktopNotifier, NotifierGoneWhileWaitingCallsNobody) {
    ASSERT_NO_FATAL_FAILURE(serve());
    stub.answers_notify = false;
    bool called = false;
    {
        desktop_notifier notifier(*client_, 300);
        notifier.notify(QStringLiteral("s"), QStringLiteral("b"), true,
                        [&called](bool, QString) { called = true; });
        wait_until([&] { return !stub.calls.empty(); }, 5000);
        ASSERT_EQ(stub.calls.size(), 1u);
    }
    // Past the call's timeout, with the event loop running.
    wait_until([] { return false; }, 1000);
    EXPECT_FALSE(called);
}

// What a server (or anything on the path to it) writes reaches the operator only as printable
// text: a failed cycle over the scripted server, with the server's bytes in the restart's stderr
// or in the library's words on a refused connection, seen in the log and in the notification as
// the notification service receives it over the bus.
class ServerText : public vorn::test::window_guard_fixture {
  protected:
    void SetUp() override {
        window_guard_fixture::SetUp();
        QString why;
        if (!bus_.start(why))
            GTEST_SKIP() << "SKIPPED: no private bus daemon: " << why.toStdString();
        stub_connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.address(), QStringLiteral("vorn-text-stub")));
        ASSERT_TRUE(
            stub_connection_->registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                             &stub_, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(
            stub_connection_->registerService(QStringLiteral("org.freedesktop.Notifications")));
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_.address(), QStringLiteral("vorn-text-client")));
        ASSERT_TRUE(client_->isConnected());
        notifier_ = std::make_unique<desktop_notifier>(*client_);
        platform_seams seams = platform();
        seams.notify = [this](const notification& n, notification_done done) {
            notifier_->notify(
                n.summary, n.body, n.is_failure,
                [done](bool delivered, const QString& why) {
                    if (done) done(delivered, why);
                },
                n.key, n.actions, n.on_action);
        };
        seams.withdraw_notification = [this](const QString& key) { notifier_->withdraw(key); };
        to_the_bus_.emplace(std::move(seams));
    }
    void TearDown() override {
        window_guard_fixture::TearDown();
        to_the_bus_.reset();
        notifier_.reset();
        client_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("vorn-text-client"));
        stub_connection_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("vorn-text-stub"));
    }

    // The last cycle line of the log, as UTF-8.
    std::string last_cycle_line() {
        QFile f(window_->guard().log_path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        std::string last;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.contains(" cycle ")) last = line.toStdString();
        }
        return last;
    }

    private_bus bus_;
    notifications_stub stub_;
    std::unique_ptr<QDBusConnection> stub_connection_;
    std::unique_ptr<QDBusConnection> client_;
    std::unique_ptr<desktop_notifier> notifier_;
    std::optional<scoped_platform> to_the_bus_;
};

TEST_F(ServerText, ServerBytesReachLogAndNotificationOnlyAsPrintableText) {
    using namespace std::string_literals;
    struct row {
        const char* what;
        bool on_connect;    // the bytes come in the library's words on a refused connection;
                            // otherwise as the restart's first stderr line
        std::string bytes;  // as the server sent them
        std::string shown;  // what the operator reads of them (UTF-8)
        QString host = QStringLiteral("10.0.0.5");
        QString host_shown = QStringLiteral("10.0.0.5");
    };
    const row rows[] = {
        {"systemctl in Chinese", false, "服务失败", "服务失败"},
        {"sudo in Chinese", false, "sudo: 需要密码", "sudo: 需要密码"},
        {"terminal title, clear screen and colour", false, "\x1B]0;ok\x07\x1B[2J\x1B[32mOK",
         "\\x1B]0;ok\\x07\\x1B[2J\\x1B[32mOK"},
        {"bells", false, "ding\x07\x07", "ding\\x07\\x07"},
        {"right-to-left override", false, "report\xE2\x80\xAEtxt.exe", "report\\u202Etxt.exe"},
        {"a zero byte ends nothing", false, "before\0after"s, "before\\x00after"},
        {"not UTF-8", false, "bad \xFF\xFE bytes", "bad \\xFF\\xFE bytes"},
        {"GB2312 bytes", false, "\xB7\xFE\xCE\xF1", "\\xB7\\xFE\\xCE\\xF1"},
        // SSH_MSG_DISCONNECT carries the peer's text before the host key is checked.
        {"disconnect text with a line of its own", true,
         "Received SSH_MSG_DISCONNECT: 2 : \xE2\x80\xAE"
         "ecnanetniam\r\n10:00 已重启",
         "Received SSH_MSG_DISCONNECT: 2 : \\u202Eecnanetniam\\x0D\\x0A10:00 已重启"},
        {"host typed with an override", false, "denied", "denied",
         QStringLiteral("srv\u202Emoc.example"), QStringLiteral("srv\\u202Emoc.example")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fill_connection(r.host, "22", "root", "secret");
        server_->open_failure = r.on_connect ? ssh::failure::refused : ssh::failure::none;
        server_->open_detail = r.on_connect ? r.bytes : "Connection refused";
        server_->restart_status = 1;
        server_->restart_error = r.on_connect ? "" : r.bytes;
        const std::size_t before = stub_.calls.size();
        start(2, "1");  // a failure as the first outcome after Start is announced
        tick_at(state().next_check);
        ASSERT_TRUE(wait_for_worker());
        ASSERT_TRUE(wait_until([&] { return stub_.calls.size() == before + 1; }, 10000));

        const std::string reason =
            (r.on_connect ? ssh::failure_text(ssh::failure::refused) + std::string(": ") : "") +
            r.shown;
        const QString outcome = QString::fromUtf8(r.on_connect ? "连接失败" : "重启失败");
        const notifications_stub::call& c = stub_.calls.back();
        // Compared as UTF-8, so a failure prints readable text.
        EXPECT_EQ(c.summary.toStdString(),
                  (QStringLiteral("Nginx @ ") + r.host_shown + ": " + outcome).toStdString());
        // The notification names the cause in Chinese, then the server's words as the log has them.
        const std::string cause =
            r.on_connect
                ? operator_reason(ssh_cause(ssh::failure::refused, ssh::login_refusal::none, ""))
                : operator_reason(cycle_failure(cycle_cause::restart_command_failed));
        EXPECT_EQ(c.body.toStdString(),
                  ui().outcome->text().toStdString() + " — " + cause + "。详情：" + r.shown);
        EXPECT_TRUE(ui().outcome->text().endsWith(outcome)) << ui().outcome->text().toStdString();
        EXPECT_TRUE(last_cycle_line().ends_with(", reason: " + reason)) << last_cycle_line();
    }
}

// The real window's notifications over the bus: a failure offers its buttons, an invoked 立即检查
// runs a check of that guard, and its recovery withdraws the failure's notification.
TEST_F(ServerText, NotificationButtonsActOnTheirGuardAndARecoveryWithdrawsTheFailure) {
    stub_.capabilities = QStringList{QStringLiteral("body"), QStringLiteral("actions")};
    fill_connection(QStringLiteral("10.0.0.5"), "22", "root", "secret");
    server_->restart_status = 1;
    server_->restart_error = "failed";
    start(2, "5");
    tick_at(state().next_check);
    ASSERT_TRUE(wait_for_worker());
    ASSERT_TRUE(wait_until([&] { return stub_.calls.size() == 1; }, 10000));
    EXPECT_EQ(stub_.calls[0].actions, QStringList({"open-log", "打开日志", "check-now", "立即检查",
                                                   "mute-1h", "暂停告警 1小时"}));
    const uint failure_id = 41;
    const date_time next_before = state().next_check;
    const qsizetype outcomes_before = state().history.size();

    // 立即检查 from the notification: a check now, well before the countdown runs out.
    server_->restart_status = 0;
    server_->restart_error.clear();
    click_action(*stub_connection_, failure_id, QStringLiteral("check-now"));
    ASSERT_TRUE(wait_until([&] { return state().history.size() > outcomes_before; }, 10000))
        << "the clicked 立即检查 ran no check";
    ASSERT_TRUE(wait_for_worker());
    EXPECT_LT(server_->clock, next_before);
    EXPECT_EQ(state().last_success, true);
    // The recovery takes the failure's notification down; its own notice stands apart.
    ASSERT_TRUE(wait_until([&] { return !stub_.closed.empty(); }, 5000));
    EXPECT_EQ(stub_.closed, std::vector<uint>{failure_id});
    ASSERT_TRUE(wait_until([&] { return stub_.calls.size() == 2; }, 5000));
    EXPECT_EQ(stub_.calls[1].replaces_id, 0u);
}

// Our own notices and messages quote paths, and a directory name may hold any byte but '/' and
// NUL: the footer's tool tip and the message box at close show them as the log would.
TEST(DesktopText, APathQuotedInAToolTipOrMessageBoxIsPrintable) {
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    const QString odd = top.path() + QString::fromUtf8(
                                         "/a\x1B[2J\x07\r\xE2\x80\xAE"
                                         "b");
    const QString odd_shown = top.path() + QStringLiteral("/a\\x1B[2J\\x07\\x0D\\u202Eb");
    // A conf.ini that cannot be read: said at start, and at close once a field was changed.
    ASSERT_TRUE(QDir().mkpath(odd + QStringLiteral("/conf.ini")));
    std::vector<QString> boxes;
    platform_seams seams = real_platform();
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes.push_back(text); };
    seams.notify = [](const notification&, notification_done) {};
    const scoped_platform fakes(std::move(seams));
    const scoped_program_directory here(odd);

    const auto printable = [](const QString& text) {
        for (const QChar c : text) {
            if ((c.unicode() < 0x20 && c != u'\n') || c.unicode() == 0x7F ||
                c.unicode() == 0x202E) {
                return false;
            }
        }
        return true;
    };
    auto window = std::make_unique<main_window>();
    const QString tip = window->roles().version->toolTip();
    EXPECT_TRUE(tip.contains(odd_shown)) << tip.toStdString();
    EXPECT_TRUE(printable(tip)) << tip.toStdString();
    window->roles().host->setText(QStringLiteral("changed"));
    window->close();
    window.reset();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].contains(odd_shown)) << boxes[0].toStdString();
    EXPECT_TRUE(printable(boxes[0])) << boxes[0].toStdString();
}

// A bus connection that could not be made fails without waiting on anything.
TEST(DesktopNotifierNoBus, UnconnectedBusReportsFailureFromTheEventLoop) {
    const QDBusConnection dead = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/vorn-guard-bus"), QStringLiteral("vorn-test-dead"));
    ASSERT_FALSE(dead.isConnected());
    desktop_notifier notifier(dead);
    std::optional<outcome> result;
    notifier.notify(QStringLiteral("s"), QStringLiteral("b"), false,
                    [&result](bool delivered, QString why) {
                        result = {delivered, why};
                    });
    EXPECT_FALSE(result);
    EXPECT_TRUE(wait_until([&] { return result.has_value(); }, 1000));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->delivered);
    EXPECT_FALSE(result->why.isEmpty());
    QDBusConnection::disconnectFromBus(QStringLiteral("vorn-test-dead"));
}

// The session bus itself unreachable: run by the no-keyring pass, which points the session bus
// address at nothing.
TEST(DesktopNotifierNoBus, UnreachableSessionBusReportsFailureAtOnce) {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    const QString prefix = QStringLiteral("unix:path=");
    if (!address.startsWith(prefix) ||
        QFileInfo::exists(address.mid(prefix.size()).section(u',', 0, 0))) {
        GTEST_SKIP() << "SKIPPED: needs a session bus address that leads nowhere; the "
                        "app_tests_no_keyring pass gives one";
    }
    desktop_notifier notifier;
    std::optional<outcome> result;
    notifier.notify(QStringLiteral("s"), QStringLiteral("b"), true,
                    [&result](bool delivered, QString why) {
                        result = {delivered, why};
                    });
    EXPECT_TRUE(wait_until([&] { return result.has_value(); }, 1000));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->delivered);
    EXPECT_TRUE(result->why.contains("no D-Bus session bus")) << result->why.toStdString();
}

}  // namespace
}  // namespace vorn::test

#include "app_desktop_notifier_test.moc"
