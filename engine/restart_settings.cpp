/*
 * Reads and writes the restart rules and maintenance windows of a guard's settings file. Loading
 * parses the file once, hands each section's keys in file order to the guard-side readers, and
 * joins their refusals into one notice. Each save removes a whole section, rebuilds it as edits
 * and passes them to rewrite_settings. keep_one_off_maintenance loads the current windows,
 * replaces the one-off window and saves, so the weekly windows come from the file as it is now.
 */
#include "engine/restart_settings.h"

#include "engine/settings_file.h"
#include "engine/settings_rewrite.h"

#include <SimpleIni.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace {

using key_values = std::vector<std::pair<std::string, std::string>>;

// Keys are sorted into load order, the order they appear in the file, so each reader sees them as
// written.
key_values section_keys(const CSimpleIniA& ini, const char* section) {
    key_values values;
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section, keys);
    keys.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& key : keys)
        values.emplace_back(key.pItem, ini.GetValue(section, key.pItem, ""));
    return values;
}

// Gives one line per refusal, each naming the section; no refusals gives an empty string.
QString refusal_lines(const char* section, const std::vector<std::string>& refusals) {
    QString text;
    for (const std::string& r : refusals) {
        if (!text.isEmpty()) text += u'\n';
        text +=
            QStringLiteral("设置文件 [%1] 中的值未采用，保留默认：").arg(QLatin1String(section)) +
            QString::fromStdString(r);
    }
    return text;
}

}  // namespace

restart_settings_read load_restart_settings(const QString& conf_path) {
    restart_settings_read out;
    // An empty path, or a file that was not read, gives the default rules and windows with no
    // notice.
    if (conf_path.isEmpty()) return out;
    const settings_text file = read_settings_text(conf_path);
    if (file.status != settings_text::state::read) return out;
    CSimpleIniA ini;
    parse_settings_text(file, ini);
    const restart_rules_read rules = read_restart_rules(section_keys(ini, restart_section));
    out.rules = rules.rules;
    const maintenance_read windows = read_maintenance(section_keys(ini, maintenance_section));
    out.windows = windows.windows;
    out.notice = refusal_lines(restart_section, rules.refusals);
    const QString more = refusal_lines(maintenance_section, windows.refusals);
    // The two sections' notices are joined with a newline only when both have text.
    if (!more.isEmpty())
        out.notice += (out.notice.isEmpty() ? QString() : QStringLiteral("\n")) + more;
    return out;
}

QString save_restart_rules(const QString& conf_path, const restart_rules& rules) {
    settings_edits edits;
    // The section is removed first, so a rule set back to its default loses its key instead of
    // keeping the old value.
    edits.remove_section(restart_section);
    const restart_rules defaults;
    for (const auto& [key, value] : write_restart_rules(rules)) {
        // The checks' grace time is the one in [watch]; only what differs from the defaults is
        // written, so a later default reaches files that never chose otherwise.
        if (key == "grace_seconds") continue;
        // Compares against the defaults' written form key by key; a key the defaults do not write
        // counts as non-default and is written.
        bool is_default = false;
        for (const auto& [dkey, dvalue] : write_restart_rules(defaults)) {
            if (dkey == key) is_default = dvalue == value;
        }
        if (!is_default) edits.set(restart_section, key, QByteArray::fromStdString(value));
    }
    return rewrite_settings(conf_path, QString(), edits);
}

QString save_maintenance(const QString& conf_path, const maintenance_windows& windows) {
    settings_edits edits;
    edits.remove_section(maintenance_section);
    for (const auto& [key, value] : write_maintenance(windows)) {
        edits.set(maintenance_section, key, QByteArray::fromStdString(value));
    }
    return rewrite_settings(conf_path, QString(), edits);
}

QString keep_one_off_maintenance(const QString& conf_path, date_time now, int minutes) {
    // Reloading from the file keeps the weekly windows exactly as they are there now.
    maintenance_windows windows = load_restart_settings(conf_path).windows;
    // One one-off window at a time: the newest choice replaces the last.
    windows.once.clear();
    // The end is now plus minutes in seconds, so 90 minutes ends 5400 seconds after now. Widening
    // to int64 keeps large minute counts from overflowing int. Zero or negative minutes leave no
    // one-off window.
    if (minutes > 0) windows.once.push_back({0, now + std::int64_t{minutes} * 60});
    return save_maintenance(conf_path, windows);
}

}  // namespace vorn
