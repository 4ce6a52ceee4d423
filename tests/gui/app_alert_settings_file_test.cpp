// 告警通道's OK rewrites conf.ini just as the window's close does: the channels' sections change,
// every other key comes back byte for byte, as an INI reader sees it, and the file keeps its
// byte order mark and line ends.

#include "engine/alert_settings.h"
#include "engine/password_store.h"
#include "engine/settings.h"
#include "app_conf_ini_fixture.h"
#include "support/ini_values.h"

#include <map>
#include <string>
#include <utility>

namespace vorn::test {
namespace {

using namespace std::string_literals;

// Every key outside the alert sections, read as the INI library reads the file the way the
// program hands it over (a zero byte ends its line).
ini_values keys_besides_alerts(QByteArray file) {
    file.replace('\0', '\n');
    // The predicate excludes [alerts] and every [alert.*] section, which are the sections a
    // channel save may rewrite.
    return read_ini_values(file, [](const std::string& section) {
        return section == "alerts" || section.starts_with("alert.");
    });
}

channel wecom(const std::string& id, const std::string& name) {
    channel c{id, name, true, wecom_robot{}};
    // The key ends in k-<id>, so finding k-ops in the saved file would mean a webhook address was
    // written to conf.ini.
    std::get<wecom_robot>(c.config).secret.webhook_url = "https://robot.example/hook?key=k-" + id;
    return c;
}

using AlertSettingsFile = conf_ini_fixture;

TEST_F(AlertSettingsFile, SavingChannelsKeepsEveryOtherKeyByteForByte) {
    struct row {
        const char* what;
        QByteArray file;
    };
    // Each row is a file shape the save must keep. The third row starts with a non-UTF-8 byte and
    // has a mid-file key whose name begins with the mark's bytes. The last row holds an older
    // [alert.old] section that the save must drop.
    const row rows[] = {
        {"a zero byte",
         QByteArray::fromStdString("[confi]\nip=10.0.0.1\0port=22\n[other]\nk=v\n"s)},
        {"a byte order mark", "\xEF\xBB\xBF[confi]\nip=10.0.0.2\nuser=root\n"},
        {"a first key named with the mark's bytes",
         "\x80[c]\n\xEF\xBB\xBFip=1\n[confi]\nport=2222\n"},
        {"CRLF line ends", "; hand-made\r\n[confi]\r\nip=10.0.0.3\r\n[x]\r\na=b\r\n"},
        {"a quoted value", "[confi]\nuser=\"  root  \"\ntime=\"\"\n[x]\nq=\"a\" \"b\"\n"},
        {"channels saved before",
         "[alerts]\nreminder_hours=2\nchannels=old\n[alert.old]\nkind=wecom\nname=old\n"
         "[confi]\nip=10.0.0.4\n"},
    };
    std::map<QString, QString> entries;
    // An in-memory keyring: reading an unknown key gives no_entry, and every write succeeds, so
    // the save has somewhere to put the addresses.
    scoped_keyring keyring({[&entries](const QString& key) {
                                const auto found = entries.find(key);
                                return found == entries.end()
                                           ? keyring_read{keyring_outcome::no_entry, {}}
                                           : keyring_read{keyring_outcome::done, found->second};
                            },
                            [&entries](const QString& key, const QString& text) {
                                entries[key] = text;
                                return keyring_outcome::done;
                            }});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_ini(r.file);
        // The window's own keys are read before the save so each stored raw value can be compared
        // with its value afterwards.
        const loaded_settings window_before = load_settings_file(ini_path());
        const alert_settings previous = load_alert_settings(ini_path()).settings;
        alert_settings now;
        now.reminder_hours = 5;
        now.channels = {wecom("ops", "运维群"), wecom("night", "夜班")};
        // `previous` is what the file held, which lets the save see the old channel sections to
        // drop.
        ASSERT_TRUE(save_alert_settings(ini_path(), previous, now).problem.isEmpty());

        const QByteArray saved = read_ini();
        EXPECT_EQ(keys_besides_alerts(saved), keys_besides_alerts(r.file)) << saved.toStdString();
        const loaded_settings window_after = load_settings_file(ini_path());
        for (std::size_t i = 0; i < settings_key_count; ++i) {
            EXPECT_EQ(window_after.stored[i].raw, window_before.stored[i].raw) << i;
        }
        if (r.file.startsWith("\xEF\xBB\xBF")) {
            EXPECT_TRUE(saved.startsWith("\xEF\xBB\xBF"));
        }
        if (r.file.contains("\r\n")) {
            // When the original used CRLF, every newline in the saved file must belong to a CRLF,
            // including those in the lines the save adds.
            EXPECT_EQ(saved.count("\r\n"), saved.count('\n'));
        }
        EXPECT_FALSE(saved.contains("[alert.old]"));
        EXPECT_FALSE(saved.contains("k-ops")) << "a webhook address went to the file";

        const alert_settings back = load_alert_settings(ini_path()).settings;
        EXPECT_EQ(back.reminder_hours, 5);
        ASSERT_EQ(back.channels.size(), 2u);
        EXPECT_EQ(back.channels[0].name, "运维群");
        EXPECT_EQ(back.channels[1].id, "night");
        // Saved again unchanged, nothing moves.
        ASSERT_TRUE(save_alert_settings(ini_path(), back, now).problem.isEmpty());
        EXPECT_EQ(read_ini(), saved);
    }
}

}  // namespace
}  // namespace vorn::test
