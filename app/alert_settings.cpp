#include "app/alert_settings.h"

#include "app/password_store.h"
#include "app/settings.h"
#include "app/settings_file.h"

#include <QDir>

#include <SimpleIni.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <string>

namespace vorn {
namespace {

constexpr const char* alerts_section = "alerts";
const std::string channel_section_prefix = "alert.";

std::string section_of(const std::string& id) { return channel_section_prefix + id; }

void parse(const QByteArray& bytes, CSimpleIniA& ini) {
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    ini.SetQuotes(false);
    ini.SetSpaces(false);
    // The parser stops at a zero byte; the window's own reader treats it as a line break too.
    QByteArray copy = bytes;
    copy.replace('\0', '\n');
    ini.LoadData(copy.constData(), static_cast<size_t>(copy.size()));
}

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

int hours_from(const char* text) {
    if (text == nullptr) return 0;
    const std::string_view v(text);
    int hours = 0;
    const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), hours);
    if (error != std::errc() || end != v.data() + v.size() || hours < 0) return 0;
    return std::min(hours, 24 * 365);
}

QString secrets_text(const channel& c) {
    return QString::fromStdString(encode_key_values(secrets_of(c)));
}

void add_sentence(QString& text, const QString& sentence) {
    if (!text.isEmpty()) text += u'\n';
    text += sentence;
}

}  // namespace

QString alert_keyring_suffix(const std::string& channel_id) {
    return QStringLiteral("#alert.") + QString::fromStdString(channel_id);
}

alert_settings_read load_alert_settings(const QString& conf_path) {
    alert_settings_read out;
    if (conf_path.isEmpty()) return out;
    const settings_file_bytes file = read_settings_bytes(conf_path, largest_settings_file);
    if (file.status != settings_file_bytes::state::read) return out;
    CSimpleIniA ini;
    parse(file.bytes, ini);
    out.settings.reminder_hours = hours_from(ini.GetValue(alerts_section, "reminder_hours"));
    bool secrets_missing = false;
    for (const std::string& id : split_ids(ini.GetValue(alerts_section, "channels", ""))) {
        key_values pairs;
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(section_of(id).c_str(), keys);
        keys.sort(CSimpleIniA::Entry::LoadOrder());
        for (const auto& key : keys) {
            pairs.emplace_back(key.pItem, ini.GetValue(section_of(id).c_str(), key.pItem, ""));
        }
        channel_read read = channel_from_settings(id, pairs);
        if (!read.read) {
            add_sentence(out.notice, QStringLiteral("告警通道 %1 未载入：%2")
                                         .arg(QString::fromStdString(id),
                                              QString::fromStdString(read.problem)));
            continue;
        }
        // A keyring that did not answer once is not asked again for every other channel: each
        // call may take its whole bound.
        const keyring_read secrets = secrets_missing
                                         ? keyring_read{}
                                         : read_keyring_text(conf_path, alert_keyring_suffix(id));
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
    if (conf_path.isEmpty()) {
        out.problem = QStringLiteral("找不到保存设置的位置（没有用户配置目录）");
        return out;
    }
    // Read again now: the window's section may have been written since the dialog opened.
    const settings_file_bytes file = read_settings_bytes(conf_path, largest_settings_file);
    if (file.status != settings_file_bytes::state::read &&
        file.status != settings_file_bytes::state::missing) {
        out.problem = file.why.isEmpty() ? QStringLiteral("无法读取 %1，为免丢失其中内容，不改写它")
                                               .arg(QDir::toNativeSeparators(conf_path))
                                         : file.why;
        return out;
    }
    const QByteArray bom("\xEF\xBB\xBF");
    const bool has_bom = file.bytes.startsWith(bom);
    const bool crlf = file.bytes.contains("\r\n");
    std::string text;
    {
        CSimpleIniA ini;
        parse(file.bytes, ini);
        CSimpleIniA::TNamesDepend sections;
        ini.GetAllSections(sections);
        std::list<std::string> gone;
        for (const auto& s : sections) {
            if (std::string(s.pItem).starts_with(channel_section_prefix)) gone.push_back(s.pItem);
        }
        for (const std::string& s : gone) ini.Delete(s.c_str(), nullptr);
        std::string ids;
        for (const channel& c : now.channels) ids += (ids.empty() ? "" : ",") + c.id;
        ini.SetValue(alerts_section, "reminder_hours",
                     std::to_string(std::max(0, now.reminder_hours)).c_str());
        ini.SetValue(alerts_section, "channels", ids.c_str());
        for (const channel& c : now.channels) {
            for (const auto& [key, value] : settings_of(c)) {
                ini.SetValue(section_of(c.id).c_str(), key.c_str(), value.c_str());
            }
        }
        if (ini.Save(text, false) < 0) {
            out.problem =
                QStringLiteral("无法生成 %1 的内容").arg(QDir::toNativeSeparators(conf_path));
            return out;
        }
    }
    QByteArray bytes = QByteArray::fromStdString(text);
    if (crlf) {
        bytes.replace("\r\n", "\n");
        bytes.replace("\n", "\r\n");
    }
    if (has_bom) bytes.prepend(bom);
    out.problem = replace_settings_bytes(conf_path, bytes);
    if (!out.problem.isEmpty()) return out;

    // Then the secrets: only what changed, and entries of removed channels go.
    bool not_stored = false;
    for (const channel& c : now.channels) {
        const auto before = std::find_if(previous.channels.begin(), previous.channels.end(),
                                         [&c](const channel& p) { return p.id == c.id; });
        const QString secrets = secrets_text(c);
        if (not_stored || (before != previous.channels.end() && secrets_text(*before) == secrets))
            continue;
        const keyring_outcome stored =
            write_keyring_text(conf_path, alert_keyring_suffix(c.id), secrets);
        if (!keyring_answered(stored)) not_stored = true;
    }
    for (const channel& p : previous.channels) {
        const bool kept = std::any_of(now.channels.begin(), now.channels.end(),
                                      [&p](const channel& c) { return c.id == p.id; });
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
