// The one rewrite of a settings file: each kind of edit changes only what it names, and a file
// that must be kept as it is, or a save with nothing to change, leaves the file alone.

#include "engine/settings_rewrite.h"
#include "app_conf_ini_fixture.h"
#include "support/ini_values.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace vorn::test {
namespace {

using SettingsRewrite = conf_ini_fixture;

// Each row starts from the same file and applies one edit list. The parsed keys after the rewrite
// must then equal the original file's keys as altered by the row's expect function, so any key the
// edit did not name has to come out unchanged.
TEST_F(SettingsRewrite, EachEditChangesOnlyWhatItNames) {
    // The file has a key before any section, "alert.a" in lower case, "ALERT.b" in upper case, and
    // "alertx", which shares the letters but lacks the dot.
    const QByteArray file =
        "top=0\n[confi]\nip=1\nport=22\n[alerts]\nchannels=a\n[alert.a]\nkind=wecom\n"
        "[ALERT.b]\nkind=email\n[alertx]\nk=v\n";
    struct row {
        const char* what;
        std::function<void(settings_edits&)> edit;
        std::function<void(ini_values&)> expect;  // applied to the keys before
    };
    const row rows[] = {
        {"set a key", [](settings_edits& e) { e.set("confi", "ip", "2"); },
         [](ini_values& v) {
             v[{"confi", "ip"}] = "2";
         }},
        {"set a key of a new section",
         [](settings_edits& e) { e.set("new", "k", "\"quoted\" ; = raw"); },
         [](ini_values& v) {
             // Quotes, a semicolon and an equals sign in a value must read back as the same
             // string.
             v[{"new", "k"}] = "\"quoted\" ; = raw";
         }},
        {"remove a key", [](settings_edits& e) { e.remove("confi", "port"); },
         [](ini_values& v) {
             v.erase({"confi", "port"});
         }},
        {"remove a section", [](settings_edits& e) { e.remove_section("alert.a"); },
         [](ini_values& v) {
             v.erase({"alert.a", "kind"});
         }},
        {"remove sections by the start of their name",
         [](settings_edits& e) { e.remove_sections_starting("alert."); },
         [](ini_values& v) {
             // The prefix match ignores letter case, so "ALERT.b" goes too, while "alertx" stays
             // because it lacks the dot.
             v.erase({"alert.a", "kind"});
             v.erase({"ALERT.b", "kind"});
         }},
        {"edits apply in order",
         [](settings_edits& e) {
             // Edits run in the order given: the key set after the removal survives, so alert.a
             // ends up holding only "name".
             e.remove_sections_starting("alert.").set("alert.a", "name", "n");
         },
         [](ini_values& v) {
             v.erase({"alert.a", "kind"});
             v.erase({"ALERT.b", "kind"});
             v[{"alert.a", "name"}] = "n";
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_ini(file);
        settings_edits edits;
        r.edit(edits);
        // An empty result means success. The second argument is empty here, so nothing asks for
        // the file to be kept.
        ASSERT_EQ(rewrite_settings(ini_path(), QString(), edits), QString());
        ini_values want = read_ini_values(file);
        r.expect(want);
        EXPECT_EQ(read_ini_values(read_ini()), want) << read_ini().toStdString();
    }
}

TEST_F(SettingsRewrite, AFileKeptAsIsOrNothingToChangeLeavesItAlone) {
    // Spaces around '=' that any rewrite would take out.
    const QByteArray file = "[confi]\nip = 1\n";
    write_ini(file);
    settings_edits one;
    one.set("confi", "port", "22");
    const QString kept = QStringLiteral("kept for a reason");
    // When a reason to keep the file is passed, rewrite_settings returns that same reason and
    // leaves the bytes as they were, spaces around '=' included.
    EXPECT_EQ(rewrite_settings(ini_path(), kept, one), kept);
    EXPECT_EQ(read_ini(), file);
    // An empty edit list writes nothing, so the spaced line survives.
    EXPECT_EQ(rewrite_settings(ini_path(), QString(), settings_edits()), QString());
    EXPECT_EQ(read_ini(), file);
    // With no path, the result is no_settings_place_reason() even though there are edits to apply.
    EXPECT_EQ(rewrite_settings(QString(), QString(), one), no_settings_place_reason());

    ASSERT_TRUE(QFile::remove(ini_path()));
    // With the file gone, an empty edit list must not create it.
    EXPECT_EQ(rewrite_settings(ini_path(), QString(), settings_edits()), QString());
    EXPECT_FALSE(QFile::exists(ini_path()));
    // A non-empty edit list creates the file, holding only the edited section and key.
    EXPECT_EQ(rewrite_settings(ini_path(), QString(), one), QString());
    EXPECT_EQ(read_ini(), QByteArray("[confi]\nport=22\n"));
}

}  // namespace
}  // namespace vorn::test
