/*
 * Converts between a guard's settings file and a plain export text, and writes an imported setup
 * back into a settings file. setup_of reads one settings file into a guard_setup and strips
 * passwords from HTTP check addresses. export_text writes setups as [name] sections of key=value
 * lines produced by lines_of. read_export_text splits the text into per-guard line lists, and
 * setup_from judges each list; the first problem refuses the whole file. setup_changes compares
 * two setups through the same lines_of, and write_setup applies one setup in a single rewrite.
 */
#include "engine/guard_transfer.h"

#include "engine/alert_settings.h"
#include "engine/settings.h"
#include "engine/settings_location.h"
#include "engine/shown_text.h"
#include "engine/watch_settings.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <map>

namespace vorn {
namespace {

// The section of a settings file that holds the guard's own keys.
constexpr const char* guard_section = "confi";
// Check sections are named with this prefix, and each alert channel has a section named
// alert.<id>.
const std::string check_prefix = "check.";
const std::string channel_prefix = "alert.";
constexpr const char* alerts_section = "alerts";

// The guard's own keys, in the order they are written, with what a file that leaves one out
// means. The password key is not among them: it never leaves the keyring.
const std::vector<std::pair<std::string, QByteArray>>& guard_key_defaults() {
    // lines_of writes the keys in this order. A key left out of an imported section takes its
    // default here: empty for most keys, "0" for the two flags.
    static const std::vector<std::pair<std::string, QByteArray>> keys{
        {"ip", {}},      {"port", {}},          {"user", {}},       {"time", {}},
        {"resume", "0"}, {"armed_service", {}}, {"armed_time", {}}, {"password_for_sudo", "0"},
    };
    return keys;
}

// Keys that would hold a secret: the file must never carry them.
bool is_secret_key(const std::string& section, const std::string& key) {
    // A key with no dot belongs to the guard section, so a plain "pwd" is caught. In an alert.<id>
    // section, url, secret and password are refused.
    if (section == guard_section) return key == "pwd";
    if (section.rfind(channel_prefix, 0) == 0)
        return key == "url" || key == "secret" || key == "password";
    return false;
}

// Zero becomes an empty value, so an unset armed service or time is written empty rather than "0";
// whole_or_empty accepts that empty value back.
QByteArray number_or_empty(int n) { return n == 0 ? QByteArray() : QByteArray::number(n); }

// The setup as the file's key=value lines, in their order; one writer for the file and for
// comparing two setups.
std::vector<std::pair<std::string, QByteArray>> lines_of(const guard_setup& s) {
    // Guard keys come first, then section.key lines for the watch. The alerts lines appear only
    // when there is a reminder interval or a channel, so a setup with neither has no alerts keys
    // at all.
    std::vector<std::pair<std::string, QByteArray>> lines = s.guard_keys;
    for (const ini_section& section : watch_to_ini(s.watch)) {
        for (const auto& [key, value] : section.values)
            lines.emplace_back(section.name + '.' + key, QByteArray::fromStdString(value));
    }
    if (s.reminder_hours != 0 || !s.channels.empty()) {
        std::string ids;
        // Channel ids are joined by commas in their order: channels ops and dba give "ops,dba".
        for (const channel& c : s.channels) ids += (ids.empty() ? "" : ",") + c.id;
        lines.emplace_back("alerts.reminder_hours", QByteArray::number(s.reminder_hours));
        lines.emplace_back("alerts.channels", QByteArray::fromStdString(ids));
    }
    for (const channel& c : s.channels) {
        for (const auto& [key, value] : settings_of(c))
            lines.emplace_back(channel_prefix + c.id + '.' + key, QByteArray::fromStdString(value));
    }
    return lines;
}

// The line number leads the reason, so the operator can find the line in the file.
QString line_refusal(int line, const QString& why) {
    return QStringLiteral("第 %1 行：%2").arg(line).arg(why);
}

bool whole_or_empty(const QByteArray& value) {
    // At most nine digits, so toInt always fits in an int. An empty value also matches, so a
    // caller that needs a value must check emptiness itself, as reminder_hours does.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{0,9}$"));
    return digits.match(QString::fromLatin1(value)).hasMatch();
}

// One guard's key=value lines as read, before they are judged.
struct read_guard {
    QString name;
    int line = 0;  // of its [name]
    // Each key with its line number, the key as written (dotted or bare) and its trimmed value
    // bytes.
    std::vector<std::tuple<int, std::string, QByteArray>> keys;
};

// A guard's lines made into its setup, or why not.
std::optional<guard_setup> setup_from(const read_guard& g, QString* why) {
    guard_setup s;
    s.name = g.name;
    std::map<std::string, QByteArray> own;
    std::vector<ini_section> watch_sections;
    std::vector<std::pair<std::string, key_values>> channel_sections;
    std::optional<std::string> listed_ids;
    // Records the first line of each key, so a repeated key is refused with the line where it
    // first appeared.
    std::map<std::string, int> seen;
    const auto refuse = [why](int line, const QString& text) {
        *why = line_refusal(line, text);
        return std::nullopt;
    };
    // Keys are judged in file order and the first problem ends the guard. The text before the last
    // dot is the section, so "alert.ops.kind" has section "alert.ops" and name "kind", while a
    // bare "ip" belongs to the guard section.
    for (const auto& [line, key, value] : g.keys) {
        if (seen.count(key) != 0) {
            return refuse(line, QStringLiteral("守护 %1 的设置 %2 已在第 %3 行给出")
                                    .arg(g.name, shown(key))
                                    .arg(seen[key]));
        }
        seen[key] = line;
        const std::size_t dot = key.rfind('.');
        const std::string section = dot == std::string::npos ? guard_section : key.substr(0, dot);
        const std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
        if (is_secret_key(section, name)) {
            return refuse(line, QStringLiteral("%1 是密码或密钥，导入文件不能含有它（它们只保存在"
                                               "系统密钥环中）；请从文件中删除这一行后再导入")
                                    .arg(shown(key)));
        }
        const std::string text = value.toStdString();
        if (section == guard_section) {
            const auto& defaults = guard_key_defaults();
            if (std::none_of(defaults.begin(), defaults.end(),
                             [&name](const auto& d) { return d.first == name; })) {
                return refuse(line, QStringLiteral("不认识的设置 %1").arg(shown(key)));
            }
            // The two flags accept only "0" or "1", and the armed_ keys accept digits or empty.
            // ip, port, user and time pass as given.
            const bool flag = name == "resume" || name == "password_for_sudo";
            if ((flag && value != "0" && value != "1") ||
                (name.rfind("armed_", 0) == 0 && !whole_or_empty(value))) {
                return refuse(
                    line, QStringLiteral("设置 %1 的值 %2 不可用").arg(shown(key), shown(text)));
            }
            own[name] = value;
        } else if (section == watch_section || section.rfind(check_prefix, 0) == 0) {
            auto at = std::find_if(watch_sections.begin(), watch_sections.end(),
                                   [&section](const ini_section& w) { return w.name == section; });
            if (at == watch_sections.end()) at = watch_sections.insert(at, {section, {}});
            at->values.emplace_back(name, text);
        } else if (section == alerts_section && name == "reminder_hours") {
            // Unlike the armed values, the reminder interval may not be empty.
            if (value.isEmpty() || !whole_or_empty(value)) {
                return refuse(line, QStringLiteral("提醒间隔 %1 不是整数小时").arg(shown(text)));
            }
            s.reminder_hours = value.toInt();
        } else if (section == alerts_section && name == "channels") {
            // Kept as text and split only after every line is read, because channel sections may
            // come before or after this key.
            listed_ids = text;
        } else if (section.rfind(channel_prefix, 0) == 0) {
            // "alert.ops.kind" gives id "ops"; pairs are gathered per id in first-seen order.
            const std::string id = section.substr(channel_prefix.size());
            auto at = std::find_if(channel_sections.begin(), channel_sections.end(),
                                   [&id](const auto& c) { return c.first == id; });
            if (at == channel_sections.end()) at = channel_sections.insert(at, {id, {}});
            at->second.emplace_back(name, text);
        } else {
            return refuse(line, QStringLiteral("不认识的设置 %1").arg(shown(key)));
        }
    }
    // Every guard key gets a value, from the file or from its default, in the fixed order, so an
    // import always sets all eight.
    for (const auto& [name, fallback] : guard_key_defaults()) {
        const auto given = own.find(name);
        s.guard_keys.emplace_back(name, given == own.end() ? fallback : given->second);
    }
    // Checks are taken from their own sections in the order written.
    std::stable_sort(watch_sections.begin(), watch_sections.end(),
                     [](const ini_section& a, const ini_section& b) {
                         return a.name == watch_section && b.name != watch_section;
                     });
    const watch_from_ini_result watch = watch_from_ini(watch_sections);
    if (!watch.refusal.empty()) {
        return refuse(
            g.line,
            QStringLiteral("守护 %1 的守护内容不能导入：%2").arg(g.name, shown(watch.refusal)));
    }
    s.watch = watch.watch;
    std::vector<std::string> ids;
    if (listed_ids) {
        std::size_t from = 0;
        // Splits on commas and skips empty pieces; a missing comma is clamped to the size so the
        // last piece is taken too. "ops,,dba," gives ops (0 to 3), nothing at 4, dba (5 to 8),
        // nothing at 9, and the loop ends at from = 10.
        while (from <= listed_ids->size()) {
            const std::size_t comma = std::min(listed_ids->find(',', from), listed_ids->size());
            if (comma > from) ids.push_back(listed_ids->substr(from, comma - from));
            from = comma + 1;
        }
    }
    // Each listed id needs its own section that reads as a channel; the channels end up in the
    // listed order.
    for (const std::string& id : ids) {
        const auto at = std::find_if(channel_sections.begin(), channel_sections.end(),
                                     [&id](const auto& c) { return c.first == id; });
        if (at == channel_sections.end()) {
            return refuse(g.line, QStringLiteral("守护 %1 的 alerts.channels 列出了告警通道 %2，"
                                                 "但文件中没有它的设置")
                                      .arg(g.name, shown(id)));
        }
        channel_read read = channel_from_settings(id, at->second);
        if (!read.read) {
            return refuse(g.line, QStringLiteral("守护 %1 的告警通道 %2 不能导入（%3）")
                                      .arg(g.name, shown(id), shown(read.problem)));
        }
        s.channels.push_back(std::move(*read.read));
    }
    // A channel section that no listed id names is refused rather than dropped.
    for (const auto& [id, pairs] : channel_sections) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
            return refuse(g.line, QStringLiteral("守护 %1 的告警通道 %2 不在 alerts.channels 中")
                                      .arg(g.name, shown(id)));
        }
    }
    return s;
}

}  // namespace

// The guard's own keys come from one load_settings_file call; the watch and the alerts are loaded
// separately, and each of them may add a note.
guard_setup setup_of(const QString& settings_file, const QString& name,
                     const std::optional<settings_fields>& typed, QStringList* notes) {
    guard_setup s;
    s.name = name;
    const loaded_settings loaded = load_settings_file(settings_file);
    // The four fields besides the password (stored at 0 1 2 4); a field typed since the file was
    // read is taken as typed.
    const struct {
        const char* key;
        std::size_t stored;
        QString settings_fields::*field;
    } fields[] = {{"ip", 0, &settings_fields::ip},
                  {"port", 1, &settings_fields::port},
                  {"user", 2, &settings_fields::user},
                  {"time", 4, &settings_fields::interval}};
    // A typed field counts only when it differs from what the file gave; then its stored form is
    // computed from the typed text, otherwise the file's raw bytes pass through unchanged.
    for (const auto& f : fields) {
        QByteArray raw = loaded.stored[f.stored].raw;
        if (typed && (*typed).*f.field != loaded.fields.*f.field)
            raw = stored_form((*typed).*f.field);
        s.guard_keys.emplace_back(f.key, raw);
    }
    const guard_choices& c = loaded.choices;
    // The choices are written from their parsed values rather than copied raw: the flags as "1" or
    // "0", the armed values empty when zero.
    s.guard_keys.emplace_back("resume", c.resume ? "1" : "0");
    s.guard_keys.emplace_back("armed_service", number_or_empty(c.armed_service));
    s.guard_keys.emplace_back("armed_time", number_or_empty(c.armed_minutes));
    s.guard_keys.emplace_back("password_for_sudo", c.password_for_sudo ? "1" : "0");

    const watch_settings_read watch = load_watch_settings(settings_file);
    if (!watch.notice.isEmpty() && notes != nullptr)
        *notes << QStringLiteral("守护 %1：%2").arg(name, watch.notice);
    s.watch = watch.watch;
    // A password inside a check's address is a secret like any other: the file goes without it.
    for (check& c : s.watch.checks) {
        // Only the http and http_here checks carry an address to clean; the rest are left as they
        // are.
        if (c.kind != check_kind::http && c.kind != check_kind::http_here) continue;
        QUrl url(QString::fromStdString(c.url));
        if (url.password().isEmpty()) continue;
        // Only the password is cleared; the user name in the address stays, and the address is
        // encoded again in full.
        url.setPassword(QString());
        c.url = url.toString(QUrl::FullyEncoded).toStdString();
        if (notes != nullptr)
            *notes << QStringLiteral(
                          "守护 %1：检查 %2 的网址带有密码，导出的文件里没有它；"
                          "导入后请在 守护内容… 里补上")
                          .arg(name, QString::fromStdString(c.name));
    }
    // A notice here becomes a note, and the setup keeps whatever settings were returned with it.
    const alert_settings_read alerts = load_alert_settings(settings_file, false);
    if (!alerts.notice.isEmpty() && notes != nullptr)
        *notes << QStringLiteral("守护 %1：%2").arg(name, alerts.notice);
    s.reminder_hours = alerts.settings.reminder_hours;
    // Read without the keyring: their secret parts are empty, and settings_of never writes them.
    s.channels = alerts.settings.channels;
    return s;
}

QByteArray export_text(const std::vector<guard_setup>& guards) {
    // The heading lines start with '#', which read_export_text skips as comments.
    QByteArray out =
        "# VORN 守护：全部守护的设置\n"
        "# 不含任何密码或密钥：登录密码和告警通道的地址、密钥只保存在系统密钥环中。\n"
        "# 在托盘菜单「导入守护设置…」中导入；每个 [名称] 是一个守护，对应设置目录中的 "
        "名称.ini（conf 即 conf.ini）。\n";
    for (const guard_setup& g : guards) {
        // Each section is named as the guard, one [name] line, followed by that guard's lines from
        // lines_of.
        out += "\n[" + g.name.toUtf8() + "]\n";
        for (const auto& [key, value] : lines_of(g)) {
            // One line per value: a break would start a key of its own.
            QByteArray kept = value;
            kept.replace('\r', ' ').replace('\n', ' ');
            out += QByteArray::fromStdString(key) + '=' + kept + '\n';
        }
    }
    return out;
}

export_read read_export_text(const QByteArray& text) {
    export_read out;
    // Far more than any number of guards needs.
    if (text.size() > 4 * 1024 * 1024) {
        out.refusal = QStringLiteral("文件大于 4 MiB，不是导出的守护设置");
        return out;
    }
    std::vector<read_guard> guards;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        QByteArray line = lines[i];
        // CRLF line ends are accepted, and a UTF-8 byte order mark is removed from the first line
        // only.
        if (line.endsWith('\r')) line.chop(1);
        if (i == 0 && line.startsWith("\xEF\xBB\xBF")) line.remove(0, 3);
        const QByteArray trimmed = line.trimmed();
        // Blank lines and lines starting with # or ; are skipped everywhere, inside sections too.
        if (trimmed.isEmpty() || trimmed.startsWith('#') || trimmed.startsWith(';')) continue;
        if (trimmed.startsWith('[')) {
            // The text between the brackets: "[web1]" gives "web1". The closing bracket is checked
            // together with the name, so "[web1" is refused as well.
            const QString name = QString::fromUtf8(trimmed.mid(1, trimmed.size() - 2));
            if (!trimmed.endsWith(']') || !valid_guard_name(name)) {
                out.refusal = line_refusal(
                    n, QStringLiteral("%1 不是可用的守护名称（%2）")
                           .arg(shown(trimmed.toStdString()),
                                QStringLiteral("只能包含字母、数字、- 和 _，不能以 - 开头")));
                return out;
            }
            // A name used twice is refused, citing the line of its first section.
            for (const read_guard& g : guards) {
                if (g.name == name) {
                    out.refusal = line_refusal(
                        n, QStringLiteral("守护 %1 在第 %2 行已出现过").arg(name).arg(g.line));
                    return out;
                }
            }
            guards.push_back({name, n, {}});
            continue;
        }
        const qsizetype eq = trimmed.indexOf('=');
        if (eq <= 0) {
            out.refusal = line_refusal(n, QStringLiteral("既不是 [守护名称]，也不是 设置=值：%1")
                                              .arg(shown(trimmed.toStdString())));
            return out;
        }
        if (guards.empty()) {
            out.refusal = line_refusal(n, QStringLiteral("设置出现在第一个 [守护名称] 之前"));
            return out;
        }
        guards.back().keys.emplace_back(n, trimmed.left(eq).trimmed().toStdString(),
                                        trimmed.mid(eq + 1).trimmed());
    }
    if (guards.empty()) {
        out.refusal = QStringLiteral("文件中没有任何守护（[守护名称] 开头的一节）");
        return out;
    }
    // The guards taken so far are cleared on the first refusal, so the result holds either every
    // guard or none.
    for (const read_guard& g : guards) {
        QString why;
        std::optional<guard_setup> s = setup_from(g, &why);
        if (!s) {
            out.refusal = why;
            out.guards.clear();
            return out;
        }
        out.guards.push_back(std::move(*s));
    }
    return out;
}

// Both setups are flattened with lines_of and compared key by key: keys only in imported are
// additions, differing values are changes, and keys only in now are removals. Changes are listed
// in the imported setup's order, then the removals.
QStringList setup_changes(const guard_setup& now, const guard_setup& imported) {
    const auto before = lines_of(now);
    const auto after = lines_of(imported);
    const auto value_in = [](const auto& lines, const std::string& key) -> const QByteArray* {
        for (const auto& [k, v] : lines) {
            if (k == key) return &v;
        }
        return nullptr;
    };
    const auto text = [](const QByteArray& v) {
        return v.isEmpty() ? QStringLiteral("（空）") : shown(v.toStdString());
    };
    QStringList changes;
    for (const auto& [key, value] : after) {
        const QByteArray* old = value_in(before, key);
        if (old == nullptr) {
            changes << QStringLiteral("新增 %1 = %2").arg(shown(key), text(value));
        } else if (*old != value) {
            changes << QStringLiteral("%1：%2 → %3").arg(shown(key), text(*old), text(value));
        }
    }
    for (const auto& [key, value] : before) {
        if (value_in(after, key) == nullptr)
            changes << QStringLiteral("删除 %1（原为 %2）").arg(shown(key), text(value));
    }
    return changes;
}

// All edits go to one settings_edits and a single rewrite_settings call. The watch, check and
// channel sections are removed before the setup's own are set, so checks or channels the setup
// lacks disappear, while the alerts keys are always written, even when empty.
QString write_setup(const QString& settings_file, const guard_setup& setup) {
    settings_edits edits;
    for (const auto& [key, value] : setup.guard_keys) edits.set(guard_section, key, value);
    edits.remove_section(watch_section);
    edits.remove_sections_starting(check_prefix);
    for (const ini_section& s : watch_to_ini(setup.watch)) {
        for (const auto& [key, value] : s.values)
            edits.set(s.name, key, QByteArray::fromStdString(value));
    }
    std::string ids;
    for (const channel& c : setup.channels) ids += (ids.empty() ? "" : ",") + c.id;
    edits.set(alerts_section, "reminder_hours", QByteArray::number(setup.reminder_hours));
    edits.set(alerts_section, "channels", QByteArray::fromStdString(ids));
    edits.remove_sections_starting(channel_prefix);
    for (const channel& c : setup.channels) {
        for (const auto& [key, value] : settings_of(c))
            edits.set(channel_prefix + c.id, key, QByteArray::fromStdString(value));
    }
    return rewrite_settings(settings_file, QString(), edits);
}

}  // namespace vorn
