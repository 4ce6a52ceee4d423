#include "support/keyring_shorthands.h"
#include "app_settings_fixture.h"

#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/event_wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <optional>

namespace vorn::test {
namespace {

// A session bus is there when its address is set and, for a socket path, the socket exists.
// Checked by hand rather than by connecting, which would start threads of its own.
bool have_session_bus() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) return false;
    const QString prefix = QStringLiteral("unix:path=");
    if (!address.startsWith(prefix)) return true;
    return QFileInfo::exists(address.mid(prefix.size()).section(u',', 0, 0));
}

// These run against the real Secret Service that scripts/test.sh starts in a private D-Bus
// session. Outside it there is nothing to talk to, and they say so.
class Keyring : public settings_fixture {
  protected:
    void SetUp() override {
        if (!have_session_bus() || address_is_silent()) {
            GTEST_SKIP()
                << "SKIPPED: no reachable D-Bus session bus, so no keyring to test against; "
                   "run scripts/test.sh for a private one";
        }
        settings_fixture::SetUp();
    }
    void TearDown() override {
        if (have_session_bus() && !address_is_silent()) forget_password();
    }
    static bool address_is_silent() {
        return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").contains(u"silent-bus");
    }
};

TEST_F(Keyring, PasswordRoundTripsThroughTheKeyringNotTheFile) {
    const QString password = QStringLiteral(" p;w=d,\"#@ 密码 ");
    const loaded_settings first = load();
    EXPECT_TRUE(first.keyring_answers);
    EXPECT_TRUE(first.notice.isEmpty()) << first.notice.toStdString();
    settings_fields now = first.fields;
    now.password = password;
    const save_outcome saved = save(first, now);
    EXPECT_TRUE(saved.problem.isEmpty());
    EXPECT_TRUE(saved.notice.isEmpty()) << saved.notice.toStdString();
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>(password));
    EXPECT_TRUE(read_ini().contains("\npwd=\n"));
    EXPECT_EQ(load().fields.password, password);
}

// As in the program itself: the window closes, the application's loop is asked to end, and the
// settings are saved on the way out, also once the loop has returned. The keyring wait must
// neither swallow the request to end nor need a running loop.
TEST_F(Keyring, PasswordIsKeptWhenClosingEndsTheApplicationLoop) {
    const loaded_settings loaded = load();
    settings_fields now = loaded.fields;
    now.password = QStringLiteral("during quit");
    QTimer::singleShot(0, qApp, [&] {
        QCoreApplication::quit();
        save(loaded, now);
    });
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); });
    ASSERT_EQ(QCoreApplication::exec(), 0) << "the keyring wait swallowed the request to end";
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("during quit"));

    const loaded_settings again = load();
    now = again.fields;
    now.password = QStringLiteral("after exec");
    save(again, now);
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("after exec"));
    EXPECT_TRUE(read_ini().contains("\npwd=\n"));
}

// An earlier version kept the password in clear: it wins at start, and it leaves the file once
// the keyring holds it.
TEST_F(Keyring, LegacyClearPasswordMovesIntoTheKeyring) {
    write_ini("[confi]\nip=h\npwd=legacy ;#\n");
    ASSERT_TRUE(write_stored_password(ini_path(), QStringLiteral("older keyring value")));
    const loaded_settings loaded = load();
    EXPECT_EQ(loaded.fields.password, "legacy ;#");
    EXPECT_TRUE(loaded.clear_password);
    const save_outcome saved = save(loaded, loaded.fields);
    EXPECT_TRUE(saved.problem.isEmpty());
    EXPECT_TRUE(saved.notice.isEmpty()) << saved.notice.toStdString();
    EXPECT_FALSE(read_ini().contains("legacy"));
    EXPECT_TRUE(read_ini().contains("\npwd=\n"));
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("legacy ;#"));
    EXPECT_EQ(load().fields.password, "legacy ;#");
}

TEST_F(Keyring, ClearingTheFieldRemovesTheEntry) {
    ASSERT_TRUE(write_stored_password(ini_path(), QStringLiteral("gone soon")));
    const loaded_settings loaded = load();
    EXPECT_EQ(loaded.fields.password, "gone soon");
    settings_fields now = loaded.fields;
    now.password.clear();
    save(loaded, now);
    EXPECT_EQ(read_stored_password(ini_path()), std::nullopt);
    EXPECT_EQ(load().fields.password, "");
}

TEST_F(Keyring, AnUntouchedPasswordStaysInTheKeyring) {
    ASSERT_TRUE(write_stored_password(ini_path(), QStringLiteral("kept")));
    run([](settings_fields& f) { f.ip = QStringLiteral("h"); });
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("kept"));
    EXPECT_FALSE(read_ini().contains("kept"));
}

TEST_F(Keyring, EntriesAreTiedToTheAbsoluteSettingsPath) {
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    const QString other_ini = other.path() + "/conf.ini";
    ASSERT_TRUE(write_stored_password(ini_path(), QStringLiteral("first")));
    ASSERT_TRUE(write_stored_password(other_ini, QStringLiteral("second")));
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("first"));
    EXPECT_EQ(read_stored_password(other_ini), std::optional<QString>("second"));
    // A relative spelling of the same file finds the same entry.
    const QString relative = QDir::current().relativeFilePath(ini_path());
    ASSERT_NE(relative, ini_path());
    EXPECT_EQ(read_stored_password(relative), std::optional<QString>("first"));
    write_stored_password(other_ini, QString());
}

// Counts the frames a widget paints.
class paint_counter : public QObject {
  public:
    int frames = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++frames;
        return false;
    }
};

// The window asks the keyring only once its first frame is drawn, so a slow keyring never holds
// the window back; a password typed before the answer arrives is the one kept, and the one the
// close hands to the keyring.
TEST_F(Keyring, TheWindowAsksAfterItsFirstFrameAndAPasswordTypedFirstWins) {
    ASSERT_TRUE(write_stored_password(ini_path(), QStringLiteral("stored secret")));
    const scoped_program_directory here(dir_.path());
    QStringList boxes;
    platform_seams seams = real_platform();
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes << text; };
    const scoped_platform fakes(std::move(seams));
    {
        main_window window;
        EXPECT_EQ(window.roles().password->text(), "") << "the keyring was asked before a frame";
        window.show();
        EXPECT_TRUE(wait_until(
            [&] { return window.roles().password->text() == QStringLiteral("stored secret"); },
            10000))
            << "the keyring's password never reached the field";
        window.close();
    }
    {
        main_window window;
        paint_counter frames;
        window.installEventFilter(&frames);
        window.roles().password->setText(QStringLiteral("typed first"));
        window.show();
        ASSERT_TRUE(wait_until([&] { return frames.frames > 0; }, 10000)) << "no frame drawn";
        // Queued after the read the first frame queued, so it runs once that read is done.
        bool read_done = false;
        QMetaObject::invokeMethod(
            &window, [&read_done] { read_done = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(wait_until([&] { return read_done; }, 10000));
        EXPECT_EQ(window.roles().password->text(), QStringLiteral("typed first"));
        window.close();
    }
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("typed first"));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(u'\n').toStdString();
}

// Where no keyring answers: start and close stay quick, a password in clear from an earlier
// version stays where it is (nothing lost), a typed one is never written in clear, and the
// operator is told once, at start. ctest runs these with an unreachable bus.
class NoKeyring : public settings_fixture {
  protected:
    void SetUp() override {
        settings_fixture::SetUp();
        if (keyring_answered(
                read_keyring_password(QStringLiteral("/nonexistent/conf.ini")).outcome)) {
            GTEST_SKIP() << "SKIPPED here: a keyring answers; app_tests_no_keyring covers this";
        }
    }
};

TEST_F(NoKeyring, PasswordIsDroppedQuicklyAndNeverWritten) {
    QElapsedTimer clock;
    clock.start();
    const loaded_settings first = load();
    EXPECT_FALSE(first.keyring_answers);
    EXPECT_TRUE(first.notice.contains(QStringLiteral("密钥环"))) << first.notice.toStdString();
    settings_fields now = first.fields;
    now.password = QStringLiteral("not kept");
    now.ip = QStringLiteral("h");
    const save_outcome saved = save(first, now);
    EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
    EXPECT_TRUE(saved.notice.isEmpty()) << "told twice: " << saved.notice.toStdString();
    const loaded_settings second = load();
    EXPECT_EQ(second.fields.password, "");
    EXPECT_EQ(second.fields.ip, "h");
    save(second, second.fields);
    // Two starts and two closes, each with at most one keyring call, which an unreachable bus
    // refuses at once (tens of milliseconds in all here): nowhere near one keyring timeout.
    EXPECT_LT(clock.elapsed(), 1000);
    const QByteArray ini = read_ini();
    EXPECT_FALSE(ini.contains("not kept"));
    EXPECT_TRUE(ini.contains("\npwd=\n"));
}

TEST_F(NoKeyring, AClearPasswordStaysUntilAKeyringHoldsIt) {
    struct legacy_case {
        const char* name;
        std::optional<QString> typed;  // what the operator put into the field, if anything
        QByteArray pwd_after;          // the file's pwd line after the close
    };
    const legacy_case cases[] = {
        {"untouched", std::nullopt, "\npwd=old secret\n"},
        {"typed anew", QStringLiteral("new secret"), "\npwd=old secret\n"},
        {"cleared", QString(), "\npwd=\n"},
    };
    for (const legacy_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_ini("[confi]\nip=h\npwd=old secret\n");
        const loaded_settings loaded = load();
        EXPECT_EQ(loaded.fields.password, "old secret");
        EXPECT_FALSE(loaded.notice.isEmpty());
        settings_fields now = loaded.fields;
        if (c.typed) now.password = *c.typed;
        const save_outcome saved = save(loaded, now);
        EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
        const QByteArray ini = read_ini();
        EXPECT_TRUE(ini.contains(c.pwd_after)) << ini.toStdString();
        EXPECT_FALSE(ini.contains("new secret"));
    }
}

}  // namespace
}  // namespace vorn::test
