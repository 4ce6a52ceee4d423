#include "support/keyring_shorthands.h"
#include "engine/password_store.h"
#include "engine/settings.h"

#include "support/private_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>

namespace vorn::test {
namespace {

const QString secrets_name = QStringLiteral("org.freedesktop.secrets");
const QString secrets_path = QStringLiteral("/org/freedesktop/secrets");

// Stands in for the desktop's keyring (the freedesktop Secret Service) far enough for the
// keyring library to reach the point where a real one asks the operator: with no login keyring
// yet, storing makes it create one; with the login keyring locked, reading makes it unlock it.
// Either way it hands out a prompt, shows it (to nobody) and never completes it, as a keyring
// whose dialog is still open does; it answers everything else meanwhile. Or it takes every call
// and answers none, as a keyring that hangs.
class secret_service_stub : public QDBusVirtualObject {
  public:
    enum class behaviour { prompts_to_create, prompts_to_unlock, never_answers };
    std::atomic<behaviour> how{behaviour::prompts_to_create};
    std::atomic<int> prompts_shown{0};

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& call, const QDBusConnection& bus) override {
        if (how == behaviour::never_answers) return true;  // taken, and no reply ever
        const QString member = call.member();
        const QString prompt = secrets_path + QStringLiteral("/prompt/1");
        const QString locked_item = secrets_path + QStringLiteral("/collection/login/1");
        QDBusMessage reply = call.createReply();
        if (call.interface() == QStringLiteral("org.freedesktop.DBus.Properties")) {
            // What a proxy loads first, and what the tool asks while a call of its waits.
            if (member == QStringLiteral("GetAll")) reply << QVariantMap();
            if (member == QStringLiteral("Get")) {
                reply << QVariant::fromValue(QDBusVariant(QVariant::fromValue(
                    QList<QDBusObjectPath>{QDBusObjectPath(secrets_path + "/collection/login")})));
            }
        } else if (member == QStringLiteral("OpenSession")) {
            if (call.arguments().value(0).toString() != QStringLiteral("plain")) {
                reply =
                    call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                          QStringLiteral("plain only"));
            } else {
                reply << QVariant::fromValue(QDBusVariant(QString()))
                      << QDBusObjectPath(secrets_path + QStringLiteral("/session/1"));
            }
        } else if (member == QStringLiteral("SearchItems")) {
            const bool locked = how == behaviour::prompts_to_unlock;
            reply << QVariant::fromValue(QList<QDBusObjectPath>())
                  << QVariant::fromValue(locked
                                             ? QList<QDBusObjectPath>{QDBusObjectPath(locked_item)}
                                             : QList<QDBusObjectPath>());
        } else if (member == QStringLiteral("Unlock")) {
            reply << QVariant::fromValue(QList<QDBusObjectPath>()) << QDBusObjectPath(prompt);
        } else if (member == QStringLiteral("CreateItem")) {
            // The default alias leads nowhere: there is no login keyring yet.
            reply =
                call.createErrorReply(QStringLiteral("org.freedesktop.Secret.Error.NoSuchObject"),
                                      QStringLiteral("no such collection"));
        } else if (member == QStringLiteral("CreateCollection")) {
            reply << QDBusObjectPath(QStringLiteral("/")) << QDBusObjectPath(prompt);
        } else if (member == QStringLiteral("Prompt")) {
            ++prompts_shown;  // and Completed never comes
        } else {
            reply = call.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
        }
        bus.send(reply);
        return true;
    }
};

using how = secret_service_stub::behaviour;
enum class says { nothing, no_keyring, asked };

// One keyring on the bus, a start that reads the password and a close that stores a typed one.
struct keyring_case {
    const char* name;  // also names the bus ctest gives this case
    std::optional<how> service;
    says at_start;
    says at_close;
};

std::ostream& operator<<(std::ostream& os, const keyring_case& c) { return os << c.name; }

// The keyring library runs one call at a time, so a call that never finishes holds up every
// later one in the process: each case runs in a process of its own (app_tests_keyring_<name>),
// on a private session bus at the address ctest gives it, with the stub serving the Secret
// Service name there, or nobody.
class KeyringPrompt : public ::testing::TestWithParam<keyring_case> {
  protected:
    static void SetUpTestSuite() {
        const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address.contains("-keyring-bus")) return;
        const QByteArray path = address.mid(address.indexOf('=') + 1);
        ::unlink(path.constData());
        bus_ = new private_bus;
        if (!bus_->start(start_failure_, QString::fromUtf8(address))) {
            delete bus_;
            bus_ = nullptr;
            return;
        }
        stub_ = new secret_service_stub;
        stub_bus_ = new QDBusConnection(
            QDBusConnection::connectToBus(bus_->address(), QStringLiteral("vorn-secrets-stub")));
        stub_bus_->registerVirtualObject(secrets_path, stub_, QDBusConnection::SubPath);
    }
    static void TearDownTestSuite() {
        if (stub_bus_) {
            stub_bus_->unregisterObject(secrets_path, QDBusConnection::UnregisterTree);
            delete stub_bus_;
            stub_bus_ = nullptr;
            QDBusConnection::disconnectFromBus(QStringLiteral("vorn-secrets-stub"));
        }
        // The keyring library may still hold calls to the stub: it stays until the process ends.
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        const QByteArray bus = QByteArray("/") + GetParam().name + "-keyring-bus";
        if (!qgetenv("DBUS_SESSION_BUS_ADDRESS").contains(bus)) {
            GTEST_SKIP() << "SKIPPED: app_tests_keyring_" << GetParam().name
                         << " runs this on a private bus of its own";
        }
        ASSERT_NE(bus_, nullptr) << "no private bus: " << start_failure_.toStdString();
        ASSERT_TRUE(stub_bus_->isConnected());
        ASSERT_TRUE(dir_.isValid());
        if (GetParam().service) {
            stub_->how = *GetParam().service;
            ASSERT_TRUE(stub_bus_->registerService(secrets_name));
        }
    }

    QString ini_path() const { return dir_.path() + QStringLiteral("/conf.ini"); }

    static qint64 timed(const std::function<void()>& call) {
        QElapsedTimer clock;
        clock.start();
        call();
        return clock.elapsed();
    }

    QTemporaryDir dir_;
    static inline private_bus* bus_ = nullptr;
    static inline secret_service_stub* stub_ = nullptr;
    static inline QDBusConnection* stub_bus_ = nullptr;
    static inline QString start_failure_;
};

// Within the bound plus room for a loaded machine, and never the bus's own 25 s.
constexpr qint64 bounded_ms = keyring_timeout_ms + 3000;

void expect_says(const QString& notice, says what) {
    const bool no_keyring = notice.contains(QStringLiteral("没有可用的系统密钥环"));
    const bool asked = notice.contains(QStringLiteral("请求确认")) &&
                       notice.contains(QStringLiteral("下次启动时再试"));
    EXPECT_EQ(no_keyring, what == says::no_keyring) << notice.toStdString();
    EXPECT_EQ(asked, what == says::asked) << notice.toStdString();
    EXPECT_EQ(notice.isEmpty(), what == says::nothing) << notice.toStdString();
}

TEST_P(KeyringPrompt, AKeyringThatAsksIsToldApartFromNone) {
    const keyring_case& c = GetParam();
    loaded_settings loaded;
    EXPECT_LT(timed([&] { loaded = load_settings(ini_path()); }), bounded_ms);
    EXPECT_EQ(loaded.keyring_answers, c.at_start == says::nothing);
    expect_says(loaded.notice, c.at_start);

    settings_fields now = loaded.fields;
    now.password = QStringLiteral("typed");
    save_outcome saved;
    EXPECT_LT(timed([&] { saved = save_settings(ini_path(), loaded, now); }), bounded_ms);
    EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
    expect_says(saved.notice, c.at_close);
    QFile f(ini_path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains("typed"));
    // Where the notice says the keyring asked, the stub was really asked to show its prompt.
    const bool asked = c.at_start == says::asked || c.at_close == says::asked;
    EXPECT_EQ(stub_->prompts_shown > 0, asked);
}

INSTANTIATE_TEST_SUITE_P(
    Keyrings, KeyringPrompt,
    ::testing::Values(
        keyring_case{"absent", std::nullopt, says::no_keyring, says::nothing},
        // Reading asks to unlock; storing then waits behind that read, the keyring still asking.
        keyring_case{"locked", how::prompts_to_unlock, says::asked, says::asked},
        keyring_case{"no_login_keyring", how::prompts_to_create, says::nothing, says::asked},
        // A keyring that answers nothing at all is no keyring to us; said once, at start.
        keyring_case{"hangs", how::never_answers, says::no_keyring, says::nothing}),
    [](const ::testing::TestParamInfo<keyring_case>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::test
