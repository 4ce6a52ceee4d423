// conf.ini is outside bytes: anyone may have edited it. Input: four edited field values (ip,
// port, user, interval), then the file itself; from its end, whether a password is typed and how
// the keyring behaves. The keyring is an in-memory one behind its seam, so no input waits on a
// bus, and it either works or fails every call.
// Properties: load, save with the values unchanged, load again gives the same values and the
// same stored bytes; save with edited values and load gives them back (cut at a line break or a
// zero byte, as a line field holds one line); every other section and key of the file survives
// both saves; a typed password never reaches the file; a password in clear leaves the file only
// once the keyring holds a password, and then it does, and a clear one moves there unchanged; a
// file kept as is is never rewritten. Saving alert channels afterwards keeps every key outside
// their sections byte for byte, the window's values and guard keys included, and the channels
// read back as saved.

#include "engine/alert_settings.h"
#include "engine/password_store.h"
#include "engine/settings.h"
#include "fuzz/fuzz_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <SimpleIni.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr const char* section = "confi";

// Everything the file says, as the settings code's INI reading sees it (values raw, one key per
// name, no multi-line values, a zero byte ending its line); our own five keys left out.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

using ini_values = std::map<std::pair<std::string, std::string>, std::string>;

// Section names are compared as the INI library compares them.
bool alert_key(const std::string& section_name, const std::string& lower_key) {
    const std::string lower = ascii_lower(section_name);
    return lower.starts_with("alert.") ||
           (lower == "alerts" && (lower_key == "reminder_hours" || lower_key == "channels"));
}

// `without_alerts`: the keys a save of the alert channels writes are left out too.
// `broken_names`, when given, says whether a section or key name held a line break.
ini_values other_values(const QByteArray& file, bool without_alerts = false,
                        bool* broken_names = nullptr) {
    QByteArray raw = file;
    raw.replace('\0', '\n');
    CSimpleIniA ini;
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    ini.SetQuotes(false);
    ini.SetSpaces(false);
    ini.LoadData(raw.constData(), static_cast<std::size_t>(raw.size()));
    ini_values values;
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& s : sections) {
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(s.pItem, keys);
        for (const auto& k : keys) {
            const std::string name = k.pItem;
            const std::string lower_name = ascii_lower(name);
            // Noticed and reported: the INI library reads an unclosed '[' on across line
            // breaks and writes such a name back with the break in it, which re-shapes the
            // lines after it. Names holding a line break are garbage either way; left out.
            if (std::string(s.pItem).find_first_of("\r\n") != std::string::npos ||
                name.find_first_of("\r\n") != std::string::npos) {
                if (broken_names != nullptr) *broken_names = true;
                continue;
            }
            // The INI library, like the program, takes section and key names in any case.
            if (ascii_lower(s.pItem) == section &&
                (lower_name == "ip" || lower_name == "port" || lower_name == "user" ||
                 lower_name == "pwd" || lower_name == "time")) {
                continue;
            }
            if (without_alerts && alert_key(s.pItem, lower_name)) continue;
            values[{s.pItem, name}] = ini.GetValue(s.pItem, k.pItem, "");
        }
    }
    return values;
}

// Both sides of a broken "kept" property, so the report says which key went astray.
bool same_values(const ini_values& got, const ini_values& want, const QByteArray& file) {
    if (got == want) return true;
    const auto dump = [](const char* label, const ini_values& values) {
        std::fprintf(stderr, "%s:\n", label);
        for (const auto& [where, value] : values) {
            std::fprintf(stderr, "  [%s] %s = %s\n", where.first.c_str(), where.second.c_str(),
                         value.c_str());
        }
    };
    dump("keys before", want);
    dump("keys after", got);
    std::fprintf(stderr, "file after:\n%s\n", file.toStdString().c_str());
    return false;
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A zero byte ends a line when the file is read, so it ends the value as a line break does.
QString one_line(const QString& text) {
    static const QRegularExpression line_end(QStringLiteral("[\r\n\\x{0}]"));
    const qsizetype end = text.indexOf(line_end);
    return end < 0 ? text : text.left(end);
}

using field_ptr = QString vorn::settings_fields::*;
// Key order of loaded_settings::stored: ip, port, user, pwd, time.
constexpr std::array<field_ptr, vorn::settings_key_count> bound{
    &vorn::settings_fields::ip, &vorn::settings_fields::port, &vorn::settings_fields::user,
    &vorn::settings_fields::password, &vorn::settings_fields::interval};
constexpr std::size_t pwd_index = 3;

// The shown fields agree, except where a value was too long to show. The password is judged by
// its stored bytes instead (see stored_password).
bool same_fields(const vorn::loaded_settings& got, const vorn::settings_fields& want,
                 const vorn::loaded_settings& want_loaded) {
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (i == pwd_index) continue;
        if (want_loaded.stored[i].oversized) {
            if (!got.stored[i].oversized || got.stored[i].raw != want_loaded.stored[i].raw) {
                return false;
            }
        } else if (got.fields.*bound[i] != want.*bound[i]) {
            return false;
        }
    }
    return true;
}

QString conf_path;

// The keyring behind its seam: entries by settings file, as a working Secret Service keeps
// them, or every call failing the way the given outcome says.
struct fake_keyring {
    bool works = true;
    vorn::keyring_outcome failure = vorn::keyring_outcome::failed;
    std::map<QString, QString> entries;
    std::optional<QString> last_write;  // the last password it was asked to keep, if any

    vorn::keyring_read read(const QString& file) const {
        if (!works) return {failure, {}};
        const auto found = entries.find(file);
        if (found == entries.end()) return {vorn::keyring_outcome::no_entry, {}};
        return {vorn::keyring_outcome::done, found->second};
    }
    vorn::keyring_outcome write(const QString& file, const QString& password) {
        last_write = password;
        if (!works) return failure;
        if (password.isEmpty()) {
            return entries.erase(file) != 0 ? vorn::keyring_outcome::done
                                            : vorn::keyring_outcome::no_entry;
        }
        entries[file] = password;
        return vorn::keyring_outcome::done;
    }
    // Whether the keyring was just handed a password to keep, and now keeps it.
    bool took(const QString& file) const {
        return works && last_write && !last_write->isEmpty() && entries.count(file) != 0 &&
               entries.at(file) == *last_write;
    }
};

fake_keyring keyring;

// What pwd must hold after a save from `loaded`: a clear password goes once the keyring keeps a
// password, never before.
QByteArray stored_password(const vorn::loaded_settings& loaded) {
    return keyring.took(conf_path) && loaded.clear_password ? QByteArray()
                                                            : loaded.stored[pwd_index].raw;
}

// Typed as the password, so a copy of it in the file is easy to spot.
const QString typed_password = QStringLiteral("typed-secret-7f3a");

// The channels 告警通道 saves after the window's two saves: ids that may meet sections the file
// already has, names and options from the typed fields, secrets that must stay out of the file.
vorn::alert_settings alerts_to_save(FuzzedDataProvider& input,
                                    const std::array<QString, 4>& texts) {
    vorn::alert_settings alerts;
    alerts.reminder_hours = input.ConsumeIntegralInRange(-2, 24 * 365 + 2);
    const int count = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
        const std::string id = "c" + std::to_string(input.ConsumeIntegralInRange(0, 9));
        const int kind = input.ConsumeIntegralInRange(0, 4);
        const bool enabled = input.ConsumeBool();
        const auto text = [&](int k) {
            return texts[static_cast<std::size_t>(i + k) % 4].toStdString();
        };
        const std::string secret = "https://robot.example/hook-" + id + "-7f3a";
        vorn::channel c{id, text(0), enabled, vorn::wecom_robot{}};
        switch (kind) {
            case 0:
                std::get<vorn::wecom_robot>(c.config).secret.webhook_url = secret;
                break;
            case 1:
                c.config = vorn::dingtalk_robot{{secret, "SEC" + id}};
                break;
            case 2:
                c.config = vorn::feishu_bot{{secret, ""}};
                break;
            case 3:
                c.config = vorn::generic_webhook{text(1), text(2), {secret}};
                break;
            default:
                c.config =
                    vorn::email_account{text(1), text(2), text(3), {"ops@example.org"}, {secret}};
                break;
        }
        const bool taken =
            std::any_of(alerts.channels.begin(), alerts.channels.end(),
                        [&id](const vorn::channel& other) { return other.id == id; });
        if (!taken) alerts.channels.push_back(std::move(c));
    }
    return alerts;
}

// Saves `alerts` over what the file holds and checks what must hold after it.
void save_alerts_and_check(const vorn::alert_settings& alerts) {
    const QByteArray before = read_all(conf_path);
    const vorn::loaded_settings window_before = vorn::load_settings_file(conf_path);
    const vorn::alert_settings previous = vorn::load_alert_settings(conf_path).settings;
    const QString problem = vorn::save_alert_settings(conf_path, previous, alerts).problem;
    const QByteArray saved = read_all(conf_path);
    if (!window_before.rewrite_refusal.isEmpty()) {
        VORN_FUZZ_CHECK(!problem.isEmpty() && saved == before,
                        "a file kept as is is not rewritten for the alert channels");
        return;
    }
    VORN_FUZZ_CHECK(problem.isEmpty(), "the alert channels are saved");
    VORN_FUZZ_CHECK(same_values(other_values(saved, true), other_values(before, true), saved),
                    "other keys survive a save of the alert channels");
    const vorn::loaded_settings window_after = vorn::load_settings_file(conf_path);
    for (std::size_t i = 0; i < bound.size(); ++i) {
        VORN_FUZZ_CHECK(
            window_after.stored[i].raw == window_before.stored[i].raw,
            "the window's values keep their bytes through a save of the alert channels");
    }
    for (const vorn::channel& c : alerts.channels) {
        // Unless the file or the channel's own options happen to hold the same bytes.
        const QByteArray secret = QByteArray::fromStdString("hook-" + c.id + "-7f3a");
        std::string options;
        for (const auto& kv : vorn::settings_of(c)) options += kv.second;
        if (before.contains(secret) || options.find(secret.toStdString()) != std::string::npos) {
            continue;
        }
        VORN_FUZZ_CHECK(!saved.contains(secret), "a channel's secret never reaches the file");
    }
    const vorn::alert_settings back = vorn::load_alert_settings(conf_path).settings;
    VORN_FUZZ_CHECK(back.reminder_hours == std::clamp(alerts.reminder_hours, 0, 24 * 365),
                    "the reminder interval reads back as saved");
    VORN_FUZZ_CHECK(back.channels.size() == alerts.channels.size(),
                    "every saved channel reads back");
    for (std::size_t i = 0; i < back.channels.size(); ++i) {
        VORN_FUZZ_CHECK(back.channels[i].id == alerts.channels[i].id &&
                            vorn::kind_of(back.channels[i]) == vorn::kind_of(alerts.channels[i]) &&
                            back.channels[i].enabled == alerts.channels[i].enabled,
                        "a channel reads back as saved");
    }
    // The same channels saved again read the same, and from then on the file stays as it is
    // (a mark or a line end added per save would not), unless a name with a line break in it
    // re-shapes the lines around it on every save (see other_values). Not at once: a save may
    // still settle what the INI library reads loosely (a section with a blank name, a comment
    // that comes first in the file once a garbage line before it is gone).
    const auto save_again = [&back, &alerts] {
        VORN_FUZZ_CHECK(vorn::save_alert_settings(conf_path, back, alerts).problem.isEmpty(),
                        "the same channels are saved again");
        return read_all(conf_path);
    };
    const QByteArray again = save_again();
    const QByteArray once_more = save_again();
    bool broken_names = false;
    other_values(before, false, &broken_names);
    other_values(saved, false, &broken_names);
    VORN_FUZZ_CHECK(same_values(other_values(again), other_values(saved), again) &&
                        (broken_names || once_more == again),
                    "saving the same channels again changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Never the user's keyring, and no call that waits on a bus: the settings reach the fake.
    static vorn::scoped_keyring fake(vorn::keyring_seams{
        .read = [](const QString& file) { return keyring.read(file); },
        .write = [](const QString& file,
                    const QString& password) { return keyring.write(file, password); },
    });
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QCoreApplication app(*argc, *argv);
    // Every input writes conf.ini several times, each write synced to disk; on a file system in
    // memory the sync costs nothing, so the target runs at the speed of the code under test.
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    static QTemporaryDir dir(base + QStringLiteral("/vorn-settings-fuzz-XXXXXX"));
    VORN_FUZZ_CHECK(dir.isValid(), "a temporary directory for conf.ini");
    conf_path = dir.filePath(QStringLiteral("conf.ini"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::array<QString, 4> edits;
    for (QString& f : edits) {
        const std::string bytes = input.ConsumeRandomLengthString(64);
        f = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    const bool type_password = input.ConsumeBool();
    keyring = fake_keyring{};
    keyring.works = input.ConsumeBool();
    keyring.failure =
        input.ConsumeBool() ? vorn::keyring_outcome::failed : vorn::keyring_outcome::no_answer;
    const vorn::alert_settings alerts = alerts_to_save(input, edits);
    const std::string file_bytes = input.ConsumeRemainingBytesAsString();
    const QByteArray original(file_bytes.data(), static_cast<qsizetype>(file_bytes.size()));
    const auto write_original = [&original] {
        QFile file(conf_path);
        VORN_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                            file.write(original) == original.size(),
                        "conf.ini is written");
    };
    // 告警通道's OK on the file as found, before the window has ever rewritten it; then, from
    // the same file again, the window's saves and the same OK after them.
    write_original();
    save_alerts_and_check(alerts);
    write_original();
    const ini_values others = other_values(original);

    // The file alone: the password's keyring read is not what is fuzzed here.
    const vorn::loaded_settings first = vorn::load_settings_file(conf_path);
    if (!first.rewrite_refusal.isEmpty()) {
        vorn::save_settings(conf_path, first, first.fields);
        VORN_FUZZ_CHECK(read_all(conf_path) == original, "a file kept as is is not rewritten");
        save_alerts_and_check(alerts);
        return 0;
    }

    vorn::save_settings(conf_path, first, first.fields);
    const QByteArray first_save = read_all(conf_path);
    VORN_FUZZ_CHECK(same_values(other_values(first_save), others, first_save),
                    "other keys survive a save");
    const vorn::loaded_settings second = vorn::load_settings_file(conf_path);
    VORN_FUZZ_CHECK(same_fields(second, first.fields, first),
                    "unchanged values come back unchanged");
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (i == pwd_index) continue;
        VORN_FUZZ_CHECK(second.stored[i].raw == first.stored[i].raw,
                        "an untouched value keeps its bytes");
    }
    // An earlier version's clear password is offered to the keyring as it is.
    if (first.clear_password && !first.stored[pwd_index].oversized) {
        VORN_FUZZ_CHECK(keyring.last_write == first.fields.password,
                        "a clear password is moved to the keyring unchanged");
    }
    VORN_FUZZ_CHECK(second.stored[pwd_index].raw == stored_password(first),
                    "a clear password leaves the file only once the keyring keeps it");

    vorn::settings_fields now = second.fields;
    now.ip = edits[0];
    now.port = edits[1];
    now.user = edits[2];
    now.interval = edits[3];
    if (type_password) now.password = typed_password;
    keyring.last_write.reset();
    vorn::save_settings(conf_path, second, now);
    const QByteArray second_save = read_all(conf_path);
    VORN_FUZZ_CHECK(same_values(other_values(second_save), others, second_save),
                    "other keys survive an edit");
    VORN_FUZZ_CHECK(!second_save.contains(typed_password.toUtf8()),
                    "a typed password never reaches the file");
    if (type_password && keyring.works) {
        VORN_FUZZ_CHECK(keyring.read(conf_path).password == typed_password,
                        "a typed password is kept in a working keyring");
    }
    const vorn::loaded_settings third = vorn::load_settings_file(conf_path);
    vorn::settings_fields want = now;
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (i == pwd_index) continue;
        // An edit equal to what was shown leaves the stored bytes, and so the value, alone.
        if (now.*bound[i] != second.fields.*bound[i]) want.*bound[i] = one_line(now.*bound[i]);
    }
    VORN_FUZZ_CHECK(same_fields(third, want, second), "edited values come back as typed");
    // The password's place is the keyring; until it keeps one, what the file held stays.
    VORN_FUZZ_CHECK(third.stored[pwd_index].raw == stored_password(second),
                    "a clear password leaves the file only once the keyring keeps one");
    save_alerts_and_check(alerts);
    return 0;
}
