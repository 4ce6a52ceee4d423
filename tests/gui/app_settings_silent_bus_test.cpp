#include "support/keyring_shorthands.h"
#include "engine/password_store.h"
#include "engine/settings.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace vorn::test {
namespace {

// A session bus that takes connections and never says a word: the socket listens and never
// accepts, so every client waits for the bus's own 25 s timeout unless we stop waiting first.
// ctest points DBUS_SESSION_BUS_ADDRESS of app_tests_silent_bus at this socket.
class SilentBus : public ::testing::Test {
  protected:
    void SetUp() override {
        const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        const QByteArray prefix("unix:path=");
        if (!address.startsWith(prefix) || !address.contains("silent-bus")) {
            GTEST_SKIP() << "SKIPPED: app_tests_silent_bus runs this with a silent bus";
        }
        const QByteArray path = address.mid(prefix.size());
        ::unlink(path.constData());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd_, 16), 0);
        ASSERT_TRUE(dir_.isValid());
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // Runs `call` and gives how long it took, printed for the record.
    static qint64 timed(const char* what, const std::function<void()>& call) {
        QElapsedTimer clock;
        clock.start();
        call();
        const qint64 ms = clock.elapsed();
        std::printf("[ figures  ] %s took %lld ms against a silent bus\n", what,
                    static_cast<long long>(ms));
        return ms;
    }

    int fd_ = -1;
    QTemporaryDir dir_;
};

// Each call gives up after keyring_timeout_ms; the rest is room for a loaded two-core machine to
// hand the answer back, far below the bus's own 25 s.
constexpr qint64 does_not_hang_ms = keyring_timeout_ms + 1000;

TEST_F(SilentBus, EveryKeyringCallReturnsWithinItsBound) {
    const QString ini = dir_.path() + QStringLiteral("/conf.ini");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        keyring_read read;
        EXPECT_LT(timed("read", [&] { read = read_keyring_password(ini); }), does_not_hang_ms);
        EXPECT_FALSE(keyring_answered(read.outcome));
        keyring_outcome written = keyring_outcome::done;
        EXPECT_LT(timed("write", [&] { written = write_keyring_password(ini, "pw"); }),
                  does_not_hang_ms);
        EXPECT_FALSE(keyring_answered(written));
        EXPECT_LT(timed("remove", [&] { written = write_keyring_password(ini, QString()); }),
                  does_not_hang_ms);
        EXPECT_FALSE(keyring_answered(written));
    }
}

// A start and a close with a password to store: one bounded keyring call each, and the settings
// are in the file whatever the keyring does.
TEST_F(SilentBus, StartAndCloseStayBoundedAndKeepTheSettings) {
    const QString ini = dir_.path() + QStringLiteral("/conf.ini");
    loaded_settings loaded;
    EXPECT_LT(timed("load_settings", [&] { loaded = load_settings(ini); }), does_not_hang_ms);
    EXPECT_FALSE(loaded.keyring_answers);
    EXPECT_FALSE(loaded.notice.isEmpty());
    settings_fields now = loaded.fields;
    now.ip = QStringLiteral("10.0.0.9");
    now.password = QStringLiteral("typed");
    save_outcome saved;
    EXPECT_LT(timed("save_settings", [&] { saved = save_settings(ini, loaded, now); }),
              does_not_hang_ms);
    EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_TRUE(bytes.contains("\nip=10.0.0.9\n")) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains("typed"));
}

}  // namespace
}  // namespace vorn::test
