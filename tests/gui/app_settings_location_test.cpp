#include "app_settings_fixture.h"

#include "app/settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace vorn::test {
namespace {

TEST(settings_location_test, the_rule_picks_beside_the_program_or_the_config_home) {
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

TEST(settings_location_test, the_configured_bindir_is_absolute) {
    EXPECT_TRUE(QDir::isAbsolutePath(install_bindir())) << install_bindir().toStdString();
}

// Restores an environment variable when it goes.
class scoped_env {
  public:
    scoped_env(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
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

TEST(settings_location_test, the_config_home_follows_xdg_config_home_then_home) {
    {
        const scoped_env xdg("XDG_CONFIG_HOME", "/xdg/cfg");
        EXPECT_EQ(user_config_home(), "/xdg/cfg");
    }
    {
        const scoped_env xdg("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
        const scoped_env home("HOME", "/home/op");
        EXPECT_EQ(user_config_home(), "/home/op/.config");
    }
}

TEST(settings_location_test, settings_path_applies_the_rule_to_this_process) {
    QTemporaryDir here;
    QTemporaryDir config;
    ASSERT_TRUE(here.isValid() && config.isValid());
    const scoped_env xdg("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString in_config = config.path() + QStringLiteral("/vorn-guard/conf.ini");
    const QString real = settings_path();
    {
        const scoped_program_directory dir(here.path());
        EXPECT_EQ(settings_path(), here.path() + QStringLiteral("/conf.ini"));
        {
            const scoped_program_directory installed(install_bindir());
            EXPECT_EQ(settings_path(), in_config);  // even where root could write
        }
        const scoped_program_directory gone(here.path() + QStringLiteral("/gone"));
        EXPECT_EQ(settings_path(), in_config);
    }
    EXPECT_EQ(settings_path(), real);
    EXPECT_EQ(real, QCoreApplication::applicationDirPath() + QStringLiteral("/conf.ini"));
}

// The first save creates the per-user directory, private to its owner.
TEST(settings_location_test, first_save_creates_the_config_directory) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const scoped_env xdg("XDG_CONFIG_HOME", QFile::encodeName(config.path() + "/cfg"));
    const scoped_program_directory installed(install_bindir());
    const QString beside_bindir = install_bindir() + QStringLiteral("/conf.ini");
    const bool beside_bindir_before = QFileInfo::exists(beside_bindir);
    const QString path = settings_path();
    ASSERT_EQ(path, config.path() + QStringLiteral("/cfg/vorn-guard/conf.ini"));
    const loaded_settings loaded = load_settings(path);
    settings_fields now = loaded.fields;
    now.ip = QStringLiteral("h");
    const save_outcome saved = save_settings(path, loaded, now);
    EXPECT_TRUE(saved.saved) << saved.problem.toStdString();
    EXPECT_EQ(load_settings(path).fields.ip, "h");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (!beside_bindir_before) {
        EXPECT_FALSE(QFileInfo::exists(beside_bindir)) << "wrote beside the installed program";
    }
}

}  // namespace
}  // namespace vorn::test
