// The autostart entry: valid for desktop-file-validate, and its Exec line, run by GLib's own
// launcher (`gio launch`, what GNOME's session runs autostart entries with), gives the program
// exactly the settings path it was written for, whatever characters that path holds.

#include "app/process/autostart.h"
#include "engine/settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>

namespace {

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Exit status and output of a command.
// Whatever it starts outlives it, so its output goes to a file rather than a pipe that closes
// (a write to a closed pipe would end the program it started).
std::pair<int, QString> run(const QString& program, const QStringList& args,
                            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QTemporaryDir out_dir;
    const QString out = out_dir.filePath(QStringLiteral("out"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(out);
    p.setStandardErrorFile(out, QIODevice::Append);
    p.start(program, args);
    if (!p.waitForFinished(20000)) return {-1, QStringLiteral("did not finish")};
    return {p.exitCode(), QString::fromUtf8(read_file(out))};
}

class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"desktop-file-validate", "gio"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                GTEST_SKIP() << "SKIPPED: " << tool << " is not installed (scripts/setup.sh installs it)";
            }
        }
        ASSERT_TRUE(dir_.isValid());
    }
    QTemporaryDir dir_;
};

TEST_F(Autostart, ExecGivesBackEveryPathAsWritten) {
    // The settings file, in a directory named by the row.
    const char* names[] = {
        "plain",
        "with space",
        "quote \" and ' apostrophe",
        "dollar $HOME and `backtick`",
        "percent %f %u %%",
        "back\\slash \\\\ two",
        "tab\there",
        "semicolon; pipe | amp & lt < gt > star * query ? hash # paren ()",
        "中文 目录",
        "tilde ~ equals = bracket [x]",
    };
    const QString out = dir_.filePath(QStringLiteral("args"));
    // GLib looks for the program before it expands "%%", so a "%" in the program's own path is
    // one thing it cannot start; every other character is tried there too.
    const QString bin = dir_.filePath(QStringLiteral("pro gram \"x\" $y `z` \\w 中"));
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString program = bin + QStringLiteral("/echo-args");
    ASSERT_TRUE(write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$VORN_ARGS_OUT\"\n"));
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const QString where = dir_.filePath(QString::fromUtf8(name));
        ASSERT_TRUE(QDir().mkpath(where));
        const QString conf = where + QStringLiteral("/conf.ini");
        const QString entry = dir_.filePath(QStringLiteral("entry.desktop"));
        ASSERT_TRUE(write_file(entry, vorn::autostart_entry(program, conf)));

        const auto [valid, said] = run(QStringLiteral("desktop-file-validate"), {entry});
        EXPECT_EQ(valid, 0) << said.toStdString() << read_file(entry).toStdString();
        EXPECT_TRUE(said.trimmed().isEmpty()) << said.toStdString();

        QFile::remove(out);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VORN_ARGS_OUT"), out);
        const auto [launched, why] = run(QStringLiteral("gio"), {QStringLiteral("launch"), entry}, env);
        ASSERT_EQ(launched, 0) << why.toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&out] { return QFileInfo::exists(out); }, 5000))
            << "the Exec line did not run the program: " << read_file(entry).toStdString();
        QTest::qWait(50);
        EXPECT_EQ(QString::fromUtf8(read_file(out)), QStringLiteral("--config\n") + conf + u'\n')
            << read_file(entry).toStdString();
    }
}

TEST_F(Autostart, EntryNamePerSettingsFile) {
    const QString home = dir_.path();
    const QString usual = QStringLiteral("/home/op/.config/vorn-guard/conf.ini");
    const QString other = QStringLiteral("/srv/guards/web.ini");
    const QString prefix = home + QStringLiteral("/autostart/" VORN_APP_ID);
    EXPECT_EQ(vorn::autostart_entry_path(home, usual, usual), prefix + QStringLiteral(".desktop"));
    const QString for_other = vorn::autostart_entry_path(home, other, usual);
    EXPECT_TRUE(for_other.startsWith(prefix + u'-')) << for_other.toStdString();
    EXPECT_TRUE(for_other.endsWith(QStringLiteral(".desktop")));
    EXPECT_NE(for_other, vorn::autostart_entry_path(home, QStringLiteral("/srv/guards/db.ini"), usual));
    // The same file however it is spelt.
    EXPECT_EQ(for_other, vorn::autostart_entry_path(home, QStringLiteral("/srv/guards/./web.ini"), usual));
    EXPECT_EQ(vorn::autostart_entry_path(QString(), other, usual), QString());
}

TEST_F(Autostart, SwitchingWritesAndRemovesTheEntry) {
    const QByteArray old_config = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
    const QString conf = dir_.filePath(QStringLiteral("guards/a b.ini"));
    EXPECT_FALSE(vorn::autostart_enabled(conf));
    EXPECT_EQ(vorn::set_autostart(conf, true), QString());
    EXPECT_TRUE(vorn::autostart_enabled(conf));
    const QString entry = vorn::autostart_entry_path_for(conf);
    EXPECT_TRUE(entry.startsWith(dir_.path() + QStringLiteral("/autostart/")));
    EXPECT_EQ(read_file(entry), vorn::autostart_entry(QCoreApplication::applicationFilePath(), conf));
    EXPECT_EQ(vorn::set_autostart(conf, false), QString());
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_EQ(vorn::set_autostart(conf, false), QString()) << "removing what is not there is no failure";
    if (old_config.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", old_config);
    }
}

#ifdef VORN_GUARD_PROGRAM
// The real program, started from its entry as a desktop starts it: it comes up on that settings
// file (its log says so, beside it) and closes the normal way on SIGTERM.
TEST_F(Autostart, TheEntryStartsTheProgramOnItsSettingsFile) {
    const QString where = dir_.filePath(QStringLiteral("guard \"one\" $x %d"));
    ASSERT_TRUE(QDir().mkpath(where));
    const QString conf = where + QStringLiteral("/web.ini");
    ASSERT_TRUE(write_file(conf, "[confi]\nip=10.9.9.9\n"));
    const QString entry = dir_.filePath(QStringLiteral("entry.desktop"));
    ASSERT_TRUE(write_file(entry, vorn::autostart_entry(QStringLiteral(VORN_GUARD_PROGRAM), conf)));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const auto [launched, why] = run(QStringLiteral("gio"), {QStringLiteral("launch"), entry}, env);
    ASSERT_EQ(launched, 0) << why.toStdString();

    const QString log = vorn::log_path_for(conf);
    const QByteArray started = "started, settings in " + conf.toUtf8() + '\n';
    ASSERT_TRUE(QTest::qWaitFor([&] { return read_file(log).contains(started); }, 15000))
        << read_file(log).toStdString() << read_file(entry).toStdString();
    // Found by its command line, which names the file.
    std::optional<qint64> pid;
    for (const QString& entry_name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 id = entry_name.toLongLong(&number);
        if (!number) continue;
        const QByteArray cmdline = read_file(QStringLiteral("/proc/%1/cmdline").arg(id));
        if (cmdline.contains(QByteArray("--config\0", 9) + conf.toUtf8() + '\0')) pid = id;
    }
    ASSERT_TRUE(pid.has_value()) << "no process runs with --config " << conf.toStdString();
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return read_file(log).contains("vorn-guard exited"); }, 15000))
        << read_file(log).toStdString();
    EXPECT_TRUE(read_file(conf).contains("ip=10.9.9.9")) << read_file(conf).toStdString();
}
#endif

}  // namespace
