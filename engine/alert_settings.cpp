/*
 * Loads and saves the alert channels: the non-secret part lives in conf.ini's [alerts] section and
 * one "alert.<id>" section per channel, and each channel's secrets live in the keyring under the
 * settings path plus "#alert.<id>". Loading parses the file, builds each listed channel from its
 * section's keys in file order, then asks the keyring once per channel until it fails to answer.
 * Saving rewrites the sections first and touches the keyring only if that worked: it writes
 * changed secrets, then clears the entries of channels that were dropped. Problems are gathered as
 * newline-joined sentences for the log.
 */
#include "engine/alert_settings.h"

#include "engine/password_store.h"
#include "engine/settings_rewrite.h"

#include <SimpleIni.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace vorn {
namespace {

constexpr const char* alerts_section = "alerts";
const std::string channel_section_prefix = "alert.";

std::string section_of(const std::string& id) { return channel_section_prefix + id; }

// Empty pieces and repeats are dropped, keeping first appearance: "a,,b,a" gives a, b. The loop
// runs while from <= size, so a trailing piece is still looked at; "" yields nothing.
std::vector<std::string> split_ids(const std::string& text) {
    std::vector<std::string> ids;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        std::string id = text.substr(from, comma - from);
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(std::move(id));
        from = comma + 1;
    }
    return ids;
}

// A missing value, text with anything after the digits ("12h"), an overflow or a negative number
// all give 0, meaning no reminders; the rest is capped at a year of hours, so "99999" gives 8760.
int hours_from(const char* text) {
    if (text == nullptr) return 0;
    const std::string_view v(text);
    int hours = 0;
    const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), hours);
    if (error != std::errc() || end != v.data() + v.size() || hours < 0) return 0;
    return std::min(hours, 24 * 365);
}

// One encoded string of a channel's secret pairs; the same text is stored in the keyring and
// compared with what was loaded, to spot a change.
QString secrets_text(const channel& c) {
    return QString::fromStdString(encode_key_values(secrets_of(c)));
}

void add_sentence(QString& text, const QString& sentence) {
    if (!text.isEmpty()) text += u'\n';
    text += sentence;
}

}  // namespace

// For channel "mail" this gives "#alert.mail", appended to the settings path to form the keyring
// entry.
QString alert_keyring_suffix(const std::string& channel_id) {
    return QStringLiteral("#alert.") + QString::fromStdString(channel_id);
}

alert_settings_read load_alert_settings(const QString& conf_path, bool with_secrets) {
    alert_settings_read out;
    // An empty path or a file that could not be read gives no channels, reminders off, and a
    // keyring that counts as answering.
    if (conf_path.isEmpty()) return out;
    const settings_text file = read_settings_text(conf_path);
    if (file.status != settings_text::state::read) return out;
    CSimpleIniA ini;
    parse_settings_text(file, ini);
    out.settings.reminder_hours = hours_from(ini.GetValue(alerts_section, "reminder_hours"));
    bool secrets_missing = false;
    for (const std::string& id : split_ids(ini.GetValue(alerts_section, "channels", ""))) {
        key_values pairs;
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(section_of(id).c_str(), keys);
        // Sorted into the order the file lists them, so channel_from_settings sees the pairs as
        // written rather than in the container's order.
        keys.sort(CSimpleIniA::Entry::LoadOrder());
        for (const auto& key : keys) {
            pairs.emplace_back(key.pItem, ini.GetValue(section_of(id).c_str(), key.pItem, ""));
        }
        channel_read read = channel_from_settings(id, pairs);
        // A channel that does not parse is named in the notice and left out; the other channels
        // still load.
        if (!read.read) {
            add_sentence(out.notice, QStringLiteral("告警通道 %1 未载入：%2")
                                         .arg(QString::fromStdString(id),
                                              QString::fromStdString(read.problem)));
            continue;
        }
        if (!with_secrets) {
            out.settings.channels.push_back(std::move(*read.read));
            continue;
        }
        // A keyring that did not answer once is not asked again for every other channel: each
        // call may take its whole bound.
        const keyring_read secrets = secrets_missing
                                         ? keyring_read{}
                                         : read_keyring_text(conf_path, alert_keyring_suffix(id));
        // If the keyring answered without the entry, the channel is kept with its secret part
        // empty; only a keyring that did not answer sets the flag.
        if (secrets.outcome == keyring_outcome::done) {
            apply_secrets(*read.read, decode_key_values(secrets.password.toStdString()));
        } else if (!keyring_answered(secrets.outcome)) {
            secrets_missing = true;
        }
        out.settings.channels.push_back(std::move(*read.read));
    }
    if (secrets_missing) {
        out.keyring_answers = false;
        add_sentence(out.notice, QStringLiteral("系统密钥环没有应答，告警通道的地址和密钥无法读取，"
                                                "这些通道暂不发送。"));
    }
    return out;
}

alert_settings_saved save_alert_settings(const QString& conf_path, const alert_settings& previous,
                                         const alert_settings& now) {
    alert_settings_saved out;
    // The channels' sections are written anew, in the order the dialog lists them; sections of
    // channels no longer there go.
    settings_edits edits;
    // Every section beginning "alert." goes first, so a channel removed in the dialog leaves no
    // section behind.
    edits.remove_sections_starting(channel_section_prefix);
    std::string ids;
    // The ids are joined with commas in dialog order, for example "mail,hook".
    for (const channel& c : now.channels) ids += (ids.empty() ? "" : ",") + c.id;
    edits.set(alerts_section, "reminder_hours",
              QByteArray::number(std::max(0, now.reminder_hours)));
    edits.set(alerts_section, "channels", QByteArray::fromStdString(ids));
    for (const channel& c : now.channels) {
        for (const auto& [key, value] : settings_of(c)) {
            edits.set(section_of(c.id), key, QByteArray::fromStdString(value));
        }
    }
    // Read again as it is now: the window's section may have been written since the dialog
    // opened.
    out.problem = rewrite_settings(conf_path, QString(), edits);
    // If conf.ini could not be written, the keyring is left alone, so the stored secrets keep
    // matching the file as it still stands.
    if (!out.problem.isEmpty()) return out;

    // Then the secrets: only what changed, and entries of removed channels go.
    bool not_stored = false;
    for (const channel& c : now.channels) {
        const auto before = std::find_if(previous.channels.begin(), previous.channels.end(),
                                         [&c](const channel& p) { return p.id == c.id; });
        const QString secrets = secrets_text(c);
        // A channel is written when it is new or its encoded secrets differ from the loaded ones;
        // once a write went unanswered, no later channel is tried.
        if (not_stored || (before != previous.channels.end() && secrets_text(*before) == secrets))
            continue;
        const keyring_outcome stored =
            write_keyring_text(conf_path, alert_keyring_suffix(c.id), secrets);
        if (!keyring_answered(stored)) not_stored = true;
    }
    for (const channel& p : previous.channels) {
        const bool kept = std::any_of(now.channels.begin(), now.channels.end(),
                                      [&p](const channel& c) { return c.id == p.id; });
        // A dropped channel's entry is removed by writing empty text, and this is skipped while
        // the keyring is not answering.
        if (!kept && !not_stored)
            write_keyring_text(conf_path, alert_keyring_suffix(p.id), QString());
    }
    if (not_stored) {
        out.notice = QStringLiteral(
            "此桌面没有可用的系统密钥环，告警通道的地址和密钥无法安全保存，没有保存它们。");
    }
    return out;
}

}  // namespace vorn
