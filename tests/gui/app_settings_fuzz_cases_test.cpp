// Values found by fuzz/settings_fuzzer that do not survive a save and a load.

#include "app_fixture.h"
#include "app_settings_fixture.h"

#include <QLineEdit>

#include <SimpleIni.h>

#include <set>
#include <string>

namespace vorn::test {
namespace {

using SettingsFuzzCases = window_fixture;

// A U+0000 ends the value when saved, as a line break does; a blank right before it is an edge
// blank of what is stored, and must be kept like any other.
TEST_F(SettingsFuzzCases, BlankBeforeAZeroSurvivesARestart) {
    struct row {
        QString typed;
        QString loaded;  // the text up to the zero
    };
    const row rows[] = {
        {QStringLiteral("10F\uFFFD\t") + QChar(u'\0') + QStringLiteral("0`ed\""),
         QStringLiteral("10F\uFFFD\t")},
        {QStringLiteral("host ") + QChar(u'\0') + QStringLiteral("x"), QStringLiteral("host ")},
        {QStringLiteral("\t") + QChar(u'\0'), QStringLiteral("\t")},
    };
    for (const row& r : rows) {
        open();
        window_->roles().host->setText(r.typed);
        close();
        open();
        EXPECT_EQ(window_->roles().host->text(), r.loaded) << "typed " << r.typed.toStdString();
        close();
    }
}

using SettingsFileFuzzCases = settings_fixture;

// Key names of the section-less part of the file, as the INI library itself reads them.
std::set<std::string> top_key_names(const QByteArray& file) {
    CSimpleIniA ini;
    ini.SetUnicode(true);
    ini.LoadData(file.constData(), static_cast<std::size_t>(file.size()));
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("", keys);
    std::set<std::string> names;
    for (const auto& k : keys) names.insert(k.pItem);
    return names;
}

// A name that starts with the byte order mark's bytes, behind a line the rewrite drops, comes
// first in the rewritten file; a reader must still see the same name there, mark bytes and all.
TEST_F(SettingsFileFuzzCases, NameStartingWithMarkBytesSurvivesASave) {
    struct row {
        QByteArray file;
        std::string marked_name;  // as the library reads it from the file as written
    };
    const row rows[] = {
        {QByteArray("\x80[c]\n\xEF\xBB\xBFip=1\n"), "\xEF\xBB\xBFip"},
        {QByteArray("not a key\n\xEF\xBB\xBFname=2\nother=3\n[confi]\ntime=5\n"),
         "\xEF\xBB\xBFname"},
    };
    for (const row& r : rows) {
        write_ini(r.file);
        const std::set<std::string> before = top_key_names(r.file);
        ASSERT_EQ(before.count(r.marked_name), 1u);
        const loaded_settings loaded = load_settings_file(ini_path());
        ASSERT_TRUE(save_settings(ini_path(), loaded, loaded.fields).problem.isEmpty());
        EXPECT_EQ(top_key_names(read_ini()), before) << read_ini().toStdString();
        // And once more: a file that now starts with a mark keeps it, and the names stay.
        const loaded_settings again = load_settings_file(ini_path());
        ASSERT_TRUE(save_settings(ini_path(), again, again.fields).problem.isEmpty());
        EXPECT_EQ(top_key_names(read_ini()), before) << read_ini().toStdString();
    }
}

// A value typed with U+FEFF (zero width no-break space) in front is stored with the byte order
// mark's bytes at its start; reading must keep that character, not take it for a mark. The first
// two rows are the fields the fuzzer typed into an empty file (it decoded two marks into one
// U+FEFF): a line break and what follows are cut off as usual.
TEST_F(SettingsFileFuzzCases, LeadingZeroWidthNoBreakSpaceSurvivesASave) {
    struct row {
        QString settings_fields::*field;
        QString typed;
        QString loaded;
    };
    const QString mark(QChar(0xFEFF));
    const row rows[] = {
        {&settings_fields::interval,
         mark + QStringLiteral("[confi]\r\x01") + QChar(u'\0') +
             QStringLiteral("\n\x1a\x1aip=\"  spaced  \"\r\n; c"),
         mark + QStringLiteral("[confi]")},
        {&settings_fields::port, mark + QStringLiteral("nfi]\rinx=1eak"),
         mark + QStringLiteral("nfi]")},
        {&settings_fields::ip, mark + mark + QStringLiteral("host"),
         mark + mark + QStringLiteral("host")},
        {&settings_fields::user, mark + QStringLiteral(" root "), mark + QStringLiteral(" root ")},
        {&settings_fields::ip, mark, mark},
    };
    for (const row& r : rows) {
        write_ini(QByteArray());
        const loaded_settings before = load_settings_file(ini_path());
        settings_fields now = before.fields;
        now.*r.field = r.typed;
        ASSERT_TRUE(save_settings(ini_path(), before, now).problem.isEmpty());
        const loaded_settings after = load_settings_file(ini_path());
        EXPECT_EQ(after.fields.*r.field, r.loaded)
            << "typed " << r.typed.toStdString() << "\nfile:\n"
            << read_ini().toStdString();
        // Untouched, its bytes stay as they are.
        const QByteArray saved = read_ini();
        ASSERT_TRUE(save_settings(ini_path(), after, after.fields).problem.isEmpty());
        EXPECT_EQ(read_ini(), saved);
    }
}

// Keeping that character must not change how other bytes show: what is not UTF-8, a sequence cut
// off at the value's end included, shows as Qt's own UTF-8 decoding shows it.
TEST_F(SettingsFileFuzzCases, BytesThatAreNotUtf8ShowAsQtDecodesThem) {
    const QByteArray values[] = {"caf\xE9",   "a\x80\x80z", "\xE6\x9C",
                                 "x\xE6\x9C", "\xEF\xBB",   "\xC0\xAF"};
    for (const QByteArray& value : values) {
        write_ini("[confi]\nuser=" + value + "\n");
        EXPECT_EQ(load_settings_file(ini_path()).fields.user, QString::fromUtf8(value))
            << value.toHex().toStdString();
    }
}

}  // namespace
}  // namespace vorn::test
