/*
 * Tests where conf.ini lives and what happens when there is no such place. choose_settings_path is
 * checked as a pure rule, user_config_home against the environment and the password database, and
 * settings_path against this process with its program directory overridden. The tests run as root
 * start a child with no environment under an unknown uid, and open a window beside a log owned by
 * another user. scoped_env and stderr_capture change process-wide state and undo it when they are
 * destroyed.
 */
#include "support/keyring_shorthands.h"
#include "app_settings_fixture.h"

#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace vorn::test {
namespace {

// A program directory equal to the bindir after cleaning ("/usr/bin/", "/usr/./bin") always goes
// to the config home, even when writable. Any other directory goes beside the program only if
// writable; "/usr" is a prefix of the bindir, not equal to it, so it stays beside. An empty result
// means no place.
TEST(SettingsLocation, TheRulePicksBesideTheProgramOrTheConfigHome) {
    struct location_case {
        const char* name;
        const char* program_dir;
        const char* bindir;
        bool writable;
        const char* config_home;
        const char* expected;
    };
    const location_case cases[] = {
        {"portable copy", "/home/op/tools", "/usr/bin", true, "/home/op/.config",
         "/home/op/tools/conf.ini"},
        {"installed, run as root", "/usr/bin", "/usr/bin", true, "/root/.config",
         "/root/.config/vorn-guard/conf.ini"},
        {"installed, run by the operator", "/usr/bin", "/usr/bin", false, "/home/op/.config",
         "/home/op/.config/vorn-guard/conf.ini"},
        {"installed, spelt with a slash", "/usr/bin/", "/usr/bin", true, "/home/op/.config",
         "/home/op/.config/vorn-guard/conf.ini"},
        {"installed, spelt with a dot", "/usr/./bin", "/usr/bin", true, "/home/op/.config",
         "/home/op/.config/vorn-guard/conf.ini"},
        {"other bindir, read-only", "/usr/local/bin", "/usr/bin", false, "/home/op/.config",
         "/home/op/.config/vorn-guard/conf.ini"},
        {"prefix of the bindir", "/usr", "/usr/bin", true, "/x", "/usr/conf.ini"},
        {"no bindir configured", "/opt/vg", "", true, "/home/op/.config", "/opt/vg/conf.ini"},
        {"config home with a slash", "/opt/vg", "", false, "/cfg/", "/cfg/vorn-guard/conf.ini"},
        {"nowhere to go", "/usr/bin", "/usr/bin", true, "", ""},
        {"read-only, no home", "/opt/vg", "", false, "", ""},
    };
    for (const location_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            choose_settings_path(QString::fromUtf8(c.program_dir), QString::fromUtf8(c.bindir),
                                 c.writable, QString::fromUtf8(c.config_home)),
            QString::fromUtf8(c.expected));
    }
}

// The rule compares the program directory against this value, so a relative bindir could never
// match.
TEST(SettingsLocation, TheConfiguredBindirIsAbsolute) {
    EXPECT_TRUE(QDir::isAbsolutePath(install_bindir())) << install_bindir().toStdString();
}

// Sets, or with nullopt unsets, an environment variable, and restores it when it goes.
class scoped_env {
  public:
    // Records whether the variable was set and its old value before changing it, so the destructor
    // can tell unset apart from set but empty.
    scoped_env(const char* name, const std::optional<QByteArray>& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    ~scoped_env() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// This user's home as the system's own tool reads the password database.
QString home_from_getent() {
    // Field 6 of a passwd entry is the home directory; the command looks up the effective uid, not
    // HOME.
    const std::string line =
        command_output("getent passwd " + std::to_string(::geteuid()) + " | cut -d: -f6");
    // trimmed() drops the newline the command prints.
    return QString::fromStdString(line).trimmed();
}

TEST(SettingsLocation, TheConfigHomeIsAlwaysAnAbsolutePlace) {
    const QString database_home = home_from_getent();
    ASSERT_TRUE(QDir::isAbsolutePath(database_home)) << database_home.toStdString();
    // cleanPath matches what is expected when the home is "/", giving "/.config" rather than
    // "//.config".
    const QString from_database = QDir::cleanPath(database_home + QStringLiteral("/.config"));
    struct env_case {
        const char* name;
        std::optional<QByteArray> xdg;   // nullopt: unset
        std::optional<QByteArray> home;  // nullopt: unset
        QString expected;
    };
    // XDG_CONFIG_HOME is used only when absolute; HOME is used only when absolute; otherwise the
    // password database decides.
    const env_case cases[] = {
        {"XDG_CONFIG_HOME absolute", "/xdg/cfg", "/home/op", "/xdg/cfg"},
        {"XDG_CONFIG_HOME relative: ignored", "relative/cfg", "/home/op", "/home/op/.config"},
        {"XDG_CONFIG_HOME empty", "", "/home/op", "/home/op/.config"},
        {"XDG_CONFIG_HOME unset", std::nullopt, "/home/op", "/home/op/.config"},
        {"HOME with a slash at the end", std::nullopt, "/home/op/", "/home/op/.config"},
        {"HOME is the root", std::nullopt, "/", "/.config"},
        {"HOME unset", std::nullopt, std::nullopt, from_database},
        {"HOME empty", "", "", from_database},
        {"HOME relative", std::nullopt, "home/op", from_database},
        {"HOME a dot", "rel", ".", from_database},
    };
    for (const env_case& c : cases) {
        SCOPED_TRACE(c.name);
        const scoped_env xdg("XDG_CONFIG_HOME", c.xdg);
        // Both variables are restored at the end of each iteration, before the next case sets
        // them.
        const scoped_env home("HOME", c.home);
        EXPECT_EQ(user_config_home(), c.expected);
    }
}

TEST(SettingsLocation, SettingsPathAppliesTheRuleToThisProcess) {
    QTemporaryDir here;
    QTemporaryDir config;
    ASSERT_TRUE(here.isValid() && config.isValid());
    const scoped_env xdg("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString in_config = config.path() + QStringLiteral("/vorn-guard/conf.ini");
    // Taken before any override, so the check at the end shows that every scoped_program_directory
    // was undone.
    const QString real = settings_path();
    {
        const scoped_program_directory dir(here.path());
        EXPECT_EQ(settings_path(), here.path() + QStringLiteral("/conf.ini"));
        {
            const scoped_program_directory installed(install_bindir());
            // A program directory equal to the bindir picks the config home even when the process
            // could write there.
            EXPECT_EQ(settings_path(), in_config);  // even where root could write
        }
        // A directory that does not exist is not writable, so the rule falls back to the config
        // home.
        const scoped_program_directory gone(here.path() + QStringLiteral("/gone"));
        EXPECT_EQ(settings_path(), in_config);
    }
    EXPECT_EQ(settings_path(), real);
    // The test binary's own directory is writable and is not the bindir, so its settings go beside
    // it.
    EXPECT_EQ(real, QCoreApplication::applicationDirPath() + QStringLiteral("/conf.ini"));
}

// The first save creates the per-user directory, private to its owner.
TEST(SettingsLocation, FirstSaveCreatesTheConfigDirectory) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // Neither cfg nor vorn-guard exists yet, so the save must create both.
    const scoped_env xdg("XDG_CONFIG_HOME", QFile::encodeName(config.path() + "/cfg"));
    const scoped_program_directory installed(install_bindir());
    const QString beside_bindir = install_bindir() + QStringLiteral("/conf.ini");
    // Remembered so the later check only fails if this save created a file beside the installed
    // program.
    const bool beside_bindir_before = QFileInfo::exists(beside_bindir);
    const QString path = settings_path();
    ASSERT_EQ(path, config.path() + QStringLiteral("/cfg/vorn-guard/conf.ini"));
    const loaded_settings loaded = load_settings(path);
    settings_fields now = loaded.fields;
    now.ip = QStringLiteral("h");
    const save_outcome saved = save_settings(path, loaded, now);
    EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
    EXPECT_EQ(load_settings(path).fields.ip, "h");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
    // The created directory must be private to its owner, with no other permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (!beside_bindir_before) {
        EXPECT_FALSE(QFileInfo::exists(beside_bindir)) << "wrote beside the installed program";
    }
}

// A program started by a service manager with an empty environment, under a uid the password
// database does not know, has no home at all: no place for conf.ini, so the window says so when
// it closes, and it writes no log, neither where it was started nor anywhere else.
TEST(SettingsLocationAsRoot, WithoutAnyHomeThereIsNoPlaceAndNoLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to run as a uid with no home";
    // Starts at a high uid and steps up until getent finds no entry, so the child runs as a uid
    // with no home in the database.
    uid_t uid = 3999000;
    while (!command_output("getent passwd " + std::to_string(uid)).empty()) ++uid;
    QTemporaryDir started_in;
    ASSERT_TRUE(started_in.isValid());
    // Writable by all, so the unprivileged child could leave files there; the final check proves
    // it did not.
    ASSERT_EQ(::chmod(QFile::encodeName(started_in.path()).constData(), 0777), 0);
    QProcess child;
    child.setWorkingDirectory(started_in.path());
    // An empty environment gives the child neither HOME nor XDG_CONFIG_HOME.
    child.setProcessEnvironment(QProcessEnvironment());
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString id = QString::number(uid);
    // setpriv switches to that uid and gid and drops supplementary groups, then reruns this binary
    // with only the disabled child test selected.
    child.start("/usr/bin/setpriv",
                {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                 QCoreApplication::applicationFilePath(), "--gtest_also_run_disabled_tests",
                 "--gtest_filter=SettingsLocationWithoutHome.*"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray said = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << said.toStdString();
    // Requiring one passed test keeps a filter that matched nothing from passing silently.
    EXPECT_TRUE(said.contains("[  PASSED  ] 1 test")) << said.toStdString();
    EXPECT_TRUE(QDir(started_in.path()).isEmpty()) << "the program left files where it started";
}

// Standard error, captured into a file for as long as it lives.
class stderr_capture {
  public:
    explicit stderr_capture(const QString& file) : file_(file) {
        // Flushed first so output buffered before the capture goes to the real standard error.
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd =
            ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~stderr_capture() { restore(); }
    // Restores first, so everything written while capturing is flushed to the file before it is
    // read.
    std::string text() {
        restore();
        return read_file(QFile::encodeName(file_).toStdString());
    }

  private:
    void restore() {
        // saved_ is -1 once restored, so the destructor after text() does nothing.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    QString file_;
    int saved_ = -1;
};

// Root runs a portable copy from a folder others may write, where another user made the log
// first: nothing root logs reaches that file, and the operator learns why on standard error and
// in the version label's tool tip. A log of root's own, even one all may write, is simply used.
TEST(SettingsLocationAsRoot, AnotherUsersLogIsLeftAloneAndTheOperatorIsTold) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own files as another user";
    struct log_case {
        const char* what;
        uid_t owner;
        bool refused;
    };
    const log_case cases[] = {
        {"another user's log", 65534, true},
        {"root's own log", 0, false},
    };
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir shared;
        ASSERT_TRUE(shared.isValid());
        // Writable by all but without the sticky bit.
        ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 0777), 0);
        const QString log_path = shared.path() + QStringLiteral("/vorn-guard.log");
        const std::string planted = "planted\n";
        {
            QFile f(log_path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(planted.data(), static_cast<qint64>(planted.size()));
        }
        const QByteArray log_name = QFile::encodeName(log_path);
        ASSERT_EQ(::chown(log_name.constData(), c.owner, c.owner), 0);
        // Writable by all after the chown, so only its owner decides whether root may use it.
        ASSERT_EQ(::chmod(log_name.constData(), 0666), 0);

        QStringList boxes;
        platform_seams seams = real_platform();
        // Message boxes are collected rather than shown; the log refusal must reach the operator
        // through the tool tip and standard error, never a box.
        seams.message_box = [&boxes](QWidget*, const QString& text) { boxes << text; };
        const scoped_platform fakes(std::move(seams));
        QTemporaryDir elsewhere;
        stderr_capture err(elsewhere.path() + QStringLiteral("/stderr"));
        QString tip;
        {
            // The window is destroyed before err.text(), so anything it logs at close is captured.
            main_window window(shared.path() + QStringLiteral("/conf.ini"));
            ASSERT_EQ(window.guard().log_path(), log_path);
            tip = window.roles().version->toolTip();
            window.close();
        }
        const std::string said = err.text();
        const std::string content = read_file(log_name.toStdString());
        if (c.refused) {
            EXPECT_TRUE(tip.contains(log_path) && tip.contains(QStringLiteral("uid 65534")))
                << tip.toStdString();
            EXPECT_NE(said.find(log_name.toStdString()), std::string::npos) << said;
            EXPECT_NE(said.find("uid 65534"), std::string::npos) << said;
            EXPECT_EQ(content, planted);
        } else {
            EXPECT_FALSE(tip.contains(log_path)) << tip.toStdString();
            EXPECT_EQ(said.find(log_name.toStdString()), std::string::npos) << said;
            // Root's own log is appended to, not truncated, and receives the start line.
            EXPECT_TRUE(content.starts_with(planted));
            EXPECT_NE(content.find("started, settings in"), std::string::npos) << content;
        }
        EXPECT_TRUE(boxes.isEmpty());
    }
}

// Run only by the test above, in its process without a home.
TEST(SettingsLocationWithoutHome, DISABLED_NoPlaceAndNoLog) {
    EXPECT_EQ(user_config_home(), "");
    // With the program directory set to the bindir the portable rule cannot apply, so only a
    // config home could give a place.
    const scoped_program_directory installed(install_bindir());
    EXPECT_EQ(settings_path(), "");
    QStringList boxes;
    platform_seams seams = real_platform();
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes << text; };
    const scoped_platform fakes(std::move(seams));
    {
        main_window window;
        EXPECT_EQ(window.guard().log_path(), "");
        // The edit makes the close try to save, which is what must report the missing place.
        window.roles().host->setText(QStringLiteral("10.0.0.5"));  // something worth saving
        window.close();
    }
    // Exactly one box, the one from the failed save at close.
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("找不到保存设置的位置")))
        << boxes[0].toStdString();
}

}  // namespace
}  // namespace vorn::test
