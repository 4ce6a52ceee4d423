/*
 * Tests loading and saving of the five connection fields kept in the [confi] section of conf.ini,
 * through the fixture's load, save and run helpers, with read_ini and write_ini giving raw access
 * to the file's bytes. run takes a lambda that edits the fields and returns the save outcome. Each
 * test seeds the file, loads, edits and saves, then checks either the bytes on disk or a fresh
 * load. Together the tests require that values round-trip without escaping, that unrelated lines,
 * line ends and permissions survive, that an unreadable path is never replaced, and that a typed
 * password stays out of the file.
 */
#include "app_settings_fixture.h"

#include <QDir>
#include <QFileDevice>
#include <QFileInfo>

#include <array>

namespace vorn::test {
namespace {

using Settings = settings_fixture;

// Five empty strings, one per field in the order texts() gives them; going by the test below, ip
// and port come first and time comes last.
const QStringList all_empty{"", "", "", "", ""};

// Saving a load of a missing file creates it with all five keys empty, in the order ip, port,
// user, pwd, time.
TEST_F(Settings, MissingFileEmptiesAllFiveFieldsAndSaveCreatesIt) {
    const loaded_settings loaded = load();
    EXPECT_EQ(texts(loaded.fields), all_empty);
    const save_outcome saved = save(loaded, loaded.fields);
    EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
    EXPECT_TRUE(saved.problem.isEmpty());
    EXPECT_EQ(read_ini(), QByteArray("[confi]\nip=\nport=\nuser=\npwd=\ntime=\n"));
    EXPECT_EQ(texts(load().fields), all_empty);
}

TEST_F(Settings, MissingKeyEmptiesOnlyItsField) {
    // user is absent and pwd is empty, and both load as empty strings; the other fields keep their
    // text.
    write_ini("[confi]\nip=10.1.2.3\nport=2222\npwd=\ntime=0\n");
    EXPECT_EQ(texts(load().fields), QStringList({"10.1.2.3", "2222", "", "", "0"}));
}

TEST_F(Settings, UncheckedValuesLoadUnchanged) {
    // Loading does no validation, so a port of "ssh" and a time of "-5" come back as the same
    // text.
    write_ini("[confi]\nip=host\nport=ssh\nuser=u\ntime=-5\n");
    const loaded_settings loaded = load();
    EXPECT_EQ(loaded.fields.port, "ssh");
    EXPECT_EQ(loaded.fields.interval, "-5");
}

// Values that an INI reader tends to mangle: comment marks, separators, quotes, blanks at the
// edges, a multi-line marker, non-ASCII text and the longest value still shown.
TEST_F(Settings, AwkwardValuesSurviveARestart) {
    // longest_shown_value is the greatest length still placed into a field, so this case checks a
    // round trip at exactly that limit.
    const QString longest(longest_shown_value, u'x');
    const std::array<QString, 4> ip_values{QStringLiteral(";semi=colon,comma#hash"),
                                           QStringLiteral("  blank edges\t"),
                                           QStringLiteral("\"quoted\""), longest};
    const std::array<QString, 4> user_values{QStringLiteral("@lead"), QStringLiteral("服务器用户"),
                                             QStringLiteral("<<<END"), QStringLiteral("\"")};
    // A leading '#', a lone space and "[confi]" must not be read back as a comment, trimmed away,
    // or taken as a new section header.
    const std::array<QString, 4> time_values{QStringLiteral("#1"), QStringLiteral(" "),
                                             QStringLiteral("a \"b\" c"),
                                             QStringLiteral("[confi]")};
    for (std::size_t i = 0; i < ip_values.size(); ++i) {
        SCOPED_TRACE(i);
        const save_outcome saved = run([&](settings_fields& f) {
            f.ip = ip_values[i];
            // "=22=" checks that only the first '=' on a line splits the key from the value.
            f.port = QStringLiteral("=22=");
            f.user = user_values[i];
            f.interval = time_values[i];
        });
        EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
        const settings_fields back = load().fields;
        // Compared as a flag: a failure must not print kilobytes.
        EXPECT_TRUE(back.ip == ip_values[i])
            << "ip differs; length " << back.ip.size() << " vs " << ip_values[i].size();
        EXPECT_EQ(back.port, QStringLiteral("=22="));
        EXPECT_EQ(back.user, user_values[i]);
        EXPECT_EQ(back.interval, time_values[i]);
    }
}

TEST_F(Settings, ValuesAreStoredAsTypedWithoutEscaping) {
    run([](settings_fields& f) {
        f.ip = QStringLiteral("a;b=c,\"d\"#e");
        f.user = QStringLiteral("@管理员");
    });
    const QByteArray ini = read_ini();
    // The ip value is written verbatim, including its semicolon, equals sign, comma, quotes and
    // hash; the user value is written as UTF-8.
    EXPECT_TRUE(ini.contains("\nip=a;b=c,\"d\"#e\n")) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QStringLiteral("\nuser=@管理员\n").toUtf8())) << ini.toStdString();
}

TEST_F(Settings, ATypedLineBreakEndsTheValue) {
    // The CR LF ends the ip value, so "user=injected" never becomes a user key: the file holds
    // "ip=first" and user loads empty.
    run([](settings_fields& f) { f.ip = QStringLiteral("first\r\nuser=injected"); });
    const QByteArray ini = read_ini();
    EXPECT_TRUE(ini.contains("\nip=first\n")) << ini.toStdString();
    EXPECT_EQ(load().fields.user, "");
}

TEST_F(Settings, OtherSectionsKeysAndCommentsAreKept) {
    write_ini(
        "; written by hand\n"
        "[other]\n"
        "pwd=not ours\n"
        "[confi]\n"
        "; the server\n"
        "ip=old\n"
        "extra=keep me\n"
        "[last]\n"
        "k=v\n");
    // Only ip changes. The comments, the other sections (including a pwd key that sits outside
    // confi) and the extra key all stay, and the missing fields are added, as "time=" shows.
    run([](settings_fields& f) { f.ip = QStringLiteral("new"); });
    const QByteArray ini = read_ini();
    for (const char* kept : {"; written by hand", "[other]\npwd=not ours", "; the server",
                             "extra=keep me", "[last]\nk=v", "ip=new\n", "time=\n"}) {
        EXPECT_TRUE(ini.contains(kept)) << kept << "\n---\n" << ini.toStdString();
    }
    EXPECT_FALSE(ini.contains("ip=old"));
}

TEST_F(Settings, DuplicateKeysReadTheLastAndSaveOnce) {
    // Section names ignore letter case, so [CONFI] counts as confi. Of the two ip lines the later
    // one wins, and the save then leaves one line per key.
    write_ini("[confi]\nip=first\nip=second\n[CONFI]\nuser=third\n");
    const loaded_settings loaded = load();
    EXPECT_EQ(loaded.fields.ip, "second");
    EXPECT_EQ(loaded.fields.user, "third");  // section names ignore letter case
    save(loaded, loaded.fields);
    const QByteArray ini = read_ini();
    EXPECT_EQ(ini.count("ip="), 1) << ini.toStdString();
    EXPECT_EQ(ini.count("user="), 1) << ini.toStdString();
}

TEST_F(Settings, CrlfFileReadsCleanValuesAndKeepsItsLineEnds) {
    // The file starts with a UTF-8 byte order mark and uses CR LF throughout. The save must keep
    // both, write the added keys with CR LF as well, and never double a CR.
    write_ini("\xEF\xBB\xBF; c1\r\n; c2\r\n\r\n[confi]\r\nip=1.2.3.4\r\nuser=root\r\n");
    const loaded_settings loaded = load();
    EXPECT_EQ(loaded.fields.ip, "1.2.3.4");
    EXPECT_EQ(loaded.fields.user, "root");
    save(loaded, loaded.fields);
    const QByteArray ini = read_ini();
    EXPECT_TRUE(ini.startsWith("\xEF\xBB\xBF")) << "byte order mark dropped";
    EXPECT_FALSE(ini.contains("\r\r"));
    EXPECT_EQ(ini.count("\r\n"), ini.count('\n')) << ini.toStdString();
    // The missing keys are appended right after the existing ones, in the order port, pwd, time.
    EXPECT_TRUE(ini.contains("ip=1.2.3.4\r\nuser=root\r\nport=\r\npwd=\r\ntime=\r\n"))
        << ini.toStdString();
    // Saving again changes nothing: no line end or blank line creeps in per run.
    run([](settings_fields&) {});
    // An untouched second run must reproduce the file byte for byte.
    EXPECT_EQ(read_ini(), ini);
}

TEST_F(Settings, GarbageDoesNotStopStartOrLoseReadableKeys) {
    QByteArray garbage;
    // Because the multiplier is odd, each run of 256 steps hits every byte value exactly once,
    // zero included.
    for (int i = 0; i < 4096; ++i) garbage.append(static_cast<char>((i * 7919) % 256));
    write_ini(garbage + "\n[confi]\nip=after-garbage\n[keep]\nk=v\n");
    const loaded_settings loaded = load();
    EXPECT_EQ(loaded.fields.ip, "after-garbage");
    save(loaded, loaded.fields);
    const QByteArray ini = read_ini();
    EXPECT_TRUE(ini.contains("[keep]\nk=v")) << "keys behind a zero byte were lost";
}

TEST_F(Settings, OneMegabyteLineWithoutSection) {
    // A 1 MiB line with no newline and no section loads as all empty, and the save adds a confi
    // section after it.
    write_ini(QByteArray(1 << 20, 'z'));
    const loaded_settings loaded = load();
    EXPECT_EQ(texts(loaded.fields), all_empty);
    save(loaded, loaded.fields);
    EXPECT_TRUE(read_ini().contains("[confi]\nip=\n"));
}

// A path that exists but cannot be read as a file is never replaced; the operator hears why at
// start and, when something typed is lost, at close.
TEST_F(Settings, UnreadableSettingsPathIsLeftAloneAndSaidSo) {
    // A directory sits where the file should be. Load reports this in the notice, and a save with
    // a changed field is refused; the directory must still be there afterwards.
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("conf.ini")));
    const loaded_settings loaded = load();
    EXPECT_EQ(texts(loaded.fields), all_empty);
    EXPECT_TRUE(loaded.notice.contains(QStringLiteral("设置未载入")))
        << loaded.notice.toStdString();
    settings_fields now = loaded.fields;
    now.ip = QStringLiteral("x");
    const save_outcome saved = save(loaded, now);
    EXPECT_FALSE(saved.problem.isEmpty());
    EXPECT_TRUE(saved.problem.startsWith(QStringLiteral("设置未能保存：")))
        << saved.problem.toStdString();
    EXPECT_TRUE(QFileInfo(ini_path()).isDir());
}

TEST_F(Settings, SaveKeepsTheFilePermissions) {
    write_ini("[confi]\nip=a\n");
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    // The mode is owner read and write plus group read (0640), and the save must leave the file
    // with that same mode.
    ASSERT_TRUE(QFile::setPermissions(ini_path(), perms));
    run([](settings_fields& f) { f.ip = QStringLiteral("b"); });
    EXPECT_TRUE(read_ini().contains("ip=b\n"));
    const auto who = QFileDevice::Permissions(0x7077);  // owner, group, others; not "current user"
    EXPECT_EQ(QFile::permissions(ini_path()) & who, perms & who);
}

TEST_F(Settings, ANewFileIsPrivateToItsOwner) {
    run([](settings_fields& f) { f.ip = QStringLiteral("h"); });
    const auto who = QFileDevice::Permissions(0x7077);
    // A file the save creates gets owner read and write only (0600).
    EXPECT_EQ(QFile::permissions(ini_path()) & who,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Keyring or not, a password typed into the field never reaches the file in clear.
TEST_F(Settings, TypedPasswordNeverReachesTheFile) {
    run([](settings_fields& f) { f.password = QStringLiteral("typed-pw"); });
    // The pwd key is still written, but always with an empty value.
    EXPECT_FALSE(read_ini().contains("typed-pw"));
    EXPECT_TRUE(read_ini().contains("\npwd=\n"));
    // Clears the stored password after the save so that it does not carry over into other tests.
    forget_password();
}

}  // namespace
}  // namespace vorn::test
