#include "app_fixture.h"

#include "app/password_store.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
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
class keyring_test : public window_fixture {
  protected:
    void SetUp() override {
        if (!have_session_bus()) {
            GTEST_SKIP()
                << "SKIPPED: no reachable D-Bus session bus, so no keyring to test against; "
                   "run scripts/test.sh for a private one";
        }
        window_fixture::SetUp();
    }
    void TearDown() override {
        if (have_session_bus()) write_stored_password(ini_path(), QString());
        window_fixture::TearDown();
    }
};

TEST_F(keyring_test, password_round_trips_through_the_keyring_not_the_file) {
    const QString password = QStringLiteral(" p;w=d,\"#@ 密码 ");
    open();
    ui().编辑框4->setText(password);
    close();
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>(password));
    EXPECT_TRUE(read_ini().contains("\npwd=\n"));
    open();
    EXPECT_EQ(ui().编辑框4->text(), password);
}

// As in the program itself: the window closes, the application's loop ends, and only then is
// the window destroyed, so the keyring is written with no loop of the application running.
TEST_F(keyring_test, password_is_kept_when_closing_ends_the_application_loop) {
    ASSERT_NO_FATAL_FAILURE(close_as_the_program_does(
        [](Ui::main_window& c) { c.编辑框4->setText(QStringLiteral("after exec")); }));
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("after exec"));
    EXPECT_TRUE(read_ini().contains("\npwd=\n"));
}

TEST_F(keyring_test, legacy_clear_password_moves_into_the_keyring) {
    write_ini("[confi]\nip=h\npwd=legacy\n");
    ASSERT_TRUE(write_stored_password(ini_path(), QStringLiteral("older keyring value")));
    open();
    EXPECT_EQ(ui().编辑框4->text(), "legacy");  // the clear value is the one last saved
    close();
    EXPECT_FALSE(read_ini().contains("legacy"));
    EXPECT_EQ(read_stored_password(ini_path()), std::optional<QString>("legacy"));
    open();
    EXPECT_EQ(ui().编辑框4->text(), "legacy");
}

TEST_F(keyring_test, clearing_the_field_removes_the_entry) {
    ASSERT_TRUE(write_stored_password(ini_path(), QStringLiteral("gone soon")));
    open();
    EXPECT_EQ(ui().编辑框4->text(), "gone soon");
    ui().编辑框4->clear();
    close();
    EXPECT_EQ(read_stored_password(ini_path()), std::nullopt);
    open();
    EXPECT_EQ(ui().编辑框4->text(), "");
}

TEST_F(keyring_test, entries_are_tied_to_the_absolute_settings_path) {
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

// Where no keyring answers, the password is simply not kept, start and shutdown stay quick and
// the file still never holds it. ctest runs this once more with an unreachable bus.
TEST(no_keyring_test, password_is_dropped_quickly_and_never_written) {
    if (read_stored_password(QStringLiteral("/nonexistent/conf.ini")).has_value() ||
        write_stored_password(QStringLiteral("/nonexistent/conf.ini"), QStringLiteral("x"))) {
        write_stored_password(QStringLiteral("/nonexistent/conf.ini"), QString());
        GTEST_SKIP() << "SKIPPED here: a keyring answers; app_tests_no_keyring covers this";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path();
    platform_seams seams = real_platform();
    seams.program_directory = [path] { return path; };
    scoped_platform scoped(seams);
    QElapsedTimer clock;
    clock.start();
    {
        main_window window;
        window.controls().编辑框4->setText(QStringLiteral("not kept"));
    }
    {
        main_window window;
        EXPECT_EQ(window.controls().编辑框4->text(), "");
    }
    // Two starts and two shutdowns, each with at most one keyring call.
    EXPECT_LT(clock.elapsed(), 4 * keyring_timeout_ms + 2000);
    QFile f(path + "/conf.ini");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray ini = f.readAll();
    EXPECT_FALSE(ini.contains("not kept"));
    EXPECT_TRUE(ini.contains("\npwd=\n"));
}

}  // namespace
}  // namespace vorn::test
