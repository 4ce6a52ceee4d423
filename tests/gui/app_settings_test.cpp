#include "app_fixture.h"

#include "app/password_store.h"

#include <QDir>
#include <QFileDevice>
#include <QLineEdit>
#include <QStringList>

#include <array>
#include <utility>

namespace vorn::test {
namespace {

using settings_test = window_fixture;

// The five bound fields, in the order the keys are written.
std::array<QLineEdit*, 5> fields(Ui::main_window& ui) {
    return {ui.编辑框1, ui.编辑框2, ui.编辑框3, ui.编辑框4, ui.编辑框6};
}

QStringList texts(Ui::main_window& ui) {
    QStringList out;
    for (QLineEdit* f : fields(ui)) out << f->text();
    return out;
}

TEST_F(settings_test, missing_file_empties_all_five_fields_and_save_creates_it) {
    open();
    EXPECT_EQ(texts(ui()), QStringList({"", "", "", "", ""}));  // designer 22/root/1 replaced
    close();
    EXPECT_EQ(read_ini(), QByteArray("[confi]\nip=\nport=\nuser=\npwd=\ntime=\n"));
    open();
    EXPECT_EQ(texts(ui()), QStringList({"", "", "", "", ""}));
}

TEST_F(settings_test, missing_key_empties_only_its_field) {
    write_ini("[confi]\nip=10.1.2.3\nport=2222\npwd=\ntime=0\n");
    open();
    EXPECT_EQ(texts(ui()), QStringList({"10.1.2.3", "2222", "", "", "0"}));
}

TEST_F(settings_test, unchecked_values_load_unchanged) {
    write_ini("[confi]\nip=host\nport=ssh\nuser=u\ntime=-5\n");
    open();
    EXPECT_EQ(ui().编辑框2->text(), "ssh");
    EXPECT_EQ(ui().编辑框6->text(), "-5");
}

// Values that an INI reader tends to mangle: comment marks, separators, quotes, blanks at the
// edges, a multi-line marker, non-ASCII text and a very long line.
TEST_F(settings_test, awkward_values_survive_a_restart) {
    const QString long_value(1 << 20, u'x');
    const std::array<QString, 4> ip_values{QStringLiteral(";semi=colon,comma#hash"),
                                           QStringLiteral("  blank edges\t"),
                                           QStringLiteral("\"quoted\""), long_value};
    const std::array<QString, 4> user_values{QStringLiteral("@lead"), QStringLiteral("服务器用户"),
                                             QStringLiteral("<<<END"), QStringLiteral("\"")};
    const std::array<QString, 4> time_values{QStringLiteral("#1"), QStringLiteral(" "),
                                             QStringLiteral("a \"b\" c"),
                                             QStringLiteral("[confi]")};
    for (std::size_t i = 0; i < ip_values.size(); ++i) {
        SCOPED_TRACE(i);
        open();
        ui().编辑框1->setText(ip_values[i]);
        ui().编辑框2->setText(QStringLiteral("=22="));
        ui().编辑框3->setText(user_values[i]);
        ui().编辑框6->setText(time_values[i]);
        close();
        open();
        // Compared as a flag: a failure must not print a megabyte.
        EXPECT_TRUE(ui().编辑框1->text() == ip_values[i])
            << "ip differs; length " << ui().编辑框1->text().size() << " vs "
            << ip_values[i].size();
        EXPECT_EQ(ui().编辑框2->text(), QStringLiteral("=22="));
        EXPECT_EQ(ui().编辑框3->text(), user_values[i]);
        EXPECT_EQ(ui().编辑框6->text(), time_values[i]);
        close();
    }
}

TEST_F(settings_test, values_are_stored_as_typed_without_escaping) {
    open();
    ui().编辑框1->setText(QStringLiteral("a;b=c,\"d\"#e"));
    ui().编辑框3->setText(QStringLiteral("@管理员"));
    close();
    const QByteArray ini = read_ini();
    EXPECT_TRUE(ini.contains("\nip=a;b=c,\"d\"#e\n")) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QStringLiteral("\nuser=@管理员\n").toUtf8())) << ini.toStdString();
}

TEST_F(settings_test, other_sections_keys_and_comments_are_kept) {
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
    open();
    ui().编辑框1->setText(QStringLiteral("new"));
    close();
    const QByteArray ini = read_ini();
    for (const char* kept : {"; written by hand", "[other]\npwd=not ours", "; the server",
                             "extra=keep me", "[last]\nk=v", "ip=new\n", "time=\n"}) {
        EXPECT_TRUE(ini.contains(kept)) << kept << "\n---\n" << ini.toStdString();
    }
    EXPECT_FALSE(ini.contains("ip=old"));
}

TEST_F(settings_test, duplicate_keys_read_the_last_and_save_once) {
    write_ini("[confi]\nip=first\nip=second\n[CONFI]\nuser=third\n");
    open();
    EXPECT_EQ(ui().编辑框1->text(), "second");
    EXPECT_EQ(ui().编辑框3->text(), "third");  // section names ignore letter case
    close();
    const QByteArray ini = read_ini();
    EXPECT_EQ(ini.count("ip="), 1) << ini.toStdString();
    EXPECT_EQ(ini.count("user="), 1) << ini.toStdString();
}

TEST_F(settings_test, crlf_file_reads_clean_values_and_keeps_its_line_ends) {
    write_ini("\xEF\xBB\xBF; c1\r\n; c2\r\n\r\n[confi]\r\nip=1.2.3.4\r\nuser=root\r\n");
    open();
    EXPECT_EQ(ui().编辑框1->text(), "1.2.3.4");
    EXPECT_EQ(ui().编辑框3->text(), "root");
    close();
    QByteArray ini = read_ini();
    EXPECT_TRUE(ini.startsWith("\xEF\xBB\xBF")) << "byte order mark dropped";
    EXPECT_FALSE(ini.contains("\r\r"));
    EXPECT_EQ(ini.count("\r\n"), ini.count('\n')) << ini.toStdString();
    EXPECT_TRUE(ini.contains("ip=1.2.3.4\r\nuser=root\r\nport=\r\npwd=\r\ntime=\r\n"))
        << ini.toStdString();
    // Saving again changes nothing: no line end or blank line creeps in per run.
    open();
    close();
    EXPECT_EQ(read_ini(), ini);
}

TEST_F(settings_test, garbage_does_not_stop_start_or_lose_readable_keys) {
    QByteArray garbage;
    for (int i = 0; i < 4096; ++i) garbage.append(static_cast<char>((i * 7919) % 256));
    write_ini(garbage + "\n[confi]\nip=after-garbage\n[keep]\nk=v\n");
    open();
    EXPECT_EQ(ui().编辑框1->text(), "after-garbage");
    close();
    const QByteArray ini = read_ini();
    EXPECT_TRUE(ini.contains("[keep]\nk=v")) << "keys behind a zero byte were lost";
}

TEST_F(settings_test, one_megabyte_line_without_section) {
    write_ini(QByteArray(1 << 20, 'z'));
    open();
    EXPECT_EQ(texts(ui()), QStringList({"", "", "", "", ""}));
    close();
    EXPECT_TRUE(read_ini().contains("[confi]\nip=\n"));
}

TEST_F(settings_test, unreadable_settings_path_is_silent_and_left_alone) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("conf.ini")));
    open();
    EXPECT_EQ(texts(ui()), QStringList({"", "", "", "", ""}));
    ui().编辑框1->setText(QStringLiteral("x"));
    close();
    EXPECT_TRUE(QFileInfo(ini_path()).isDir());
}

TEST_F(settings_test, save_keeps_the_file_permissions) {
    write_ini("[confi]\nip=a\n");
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(ini_path(), perms));
    open();
    close();
    const auto who = QFileDevice::Permissions(0x7077);  // owner, group, others; not "current user"
    EXPECT_EQ(QFile::permissions(ini_path()) & who, perms & who);
}

// An earlier version kept the password in clear. It is used at start so nothing is lost, and the
// file never holds it again after the next shutdown, keyring or not.
TEST_F(settings_test, legacy_clear_password_is_loaded_and_blanked_on_save) {
    write_ini("[confi]\nip=h\npwd=old secret;#\n");
    open();
    EXPECT_EQ(ui().编辑框4->text(), "old secret;#");
    close();
    const QByteArray ini = read_ini();
    EXPECT_TRUE(ini.contains("\npwd=\n")) << ini.toStdString();
    EXPECT_FALSE(ini.contains("secret"));
    write_stored_password(ini_path(), QString());
}

TEST_F(settings_test, typed_password_never_reaches_the_file) {
    open();
    ui().编辑框4->setText(QStringLiteral("typed-pw"));
    close();
    EXPECT_FALSE(read_ini().contains("typed-pw"));
    EXPECT_TRUE(read_ini().contains("\npwd=\n"));
    write_stored_password(ini_path(), QString());
}

TEST_F(settings_test, path_is_built_from_the_current_program_directory) {
    EXPECT_EQ(settings_path(), dir_.path() + "/conf.ini");
    platform_seams seams = real_platform();
    seams.program_directory = [] { return QStringLiteral("/elsewhere"); };
    scoped_platform scoped(seams);
    EXPECT_EQ(settings_path(), "/elsewhere/conf.ini");
}

}  // namespace
}  // namespace vorn::test
