#include "engine/watch_settings.h"

#include "engine/settings_file.h"
#include "engine/settings_rewrite.h"

#include <SimpleIni.h>

#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <list>
#include <utility>
#include <vector>

namespace vorn {
namespace {

const std::string check_prefix = "check.";

bool starts_with_any_case(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(name[i]) != lower(prefix[i])) return false;
    }
    return true;
}

}  // namespace

std::string own_commands_refusal(const QString& conf_path) {
#ifdef Q_OS_UNIX
    QString why;
    const QString target = trusted_settings_target(conf_path, &why);
    if (target.isEmpty()) return why.toStdString();
    struct stat st {};
    if (::stat(QFile::encodeName(target).constData(), &st) != 0) return {};
    if (st.st_uid != ::geteuid()) {
        return "the settings file " + target.toStdString() + " belongs to uid " +
               std::to_string(st.st_uid) + ", not to this user, so its own commands are not run";
    }
#else
    Q_UNUSED(conf_path);
#endif
    return {};
}

watch_settings_read load_watch_settings(const QString& conf_path) {
    watch_settings_read out;
    if (conf_path.isEmpty()) return out;
    const settings_text file = read_settings_text(conf_path);
    if (file.status != settings_text::state::read) return out;
    CSimpleIniA ini;
    parse_settings_text(file, ini);
    CSimpleIniA::TNamesDepend names;
    ini.GetAllSections(names);
    names.sort(CSimpleIniA::Entry::LoadOrder());
    std::vector<ini_section> sections;
    for (const auto& name : names) {
        const std::string section = name.pItem;
        if (!starts_with_any_case(section, check_prefix) && section != watch_section) continue;
        ini_section s{section, {}};
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(name.pItem, keys);
        keys.sort(CSimpleIniA::Entry::LoadOrder());
        for (const auto& key : keys) {
            s.values.emplace_back(key.pItem, ini.GetValue(name.pItem, key.pItem, ""));
        }
        sections.push_back(std::move(s));
    }
    watch_from_ini_result read = watch_from_ini(sections);
    if (!read.refusal.empty()) {
        out.notice = QStringLiteral("守护内容未载入，按预设服务守护：") +
                     QString::fromStdString(read.refusal);
        return out;
    }
    out.watch = std::move(read.watch);
    out.own_commands_refusal = own_commands_refusal(conf_path);
    return out;
}

QString save_watch_settings(const QString& conf_path, const watch_settings& now) {
    settings_edits edits;
    edits.remove_section(watch_section);
    edits.remove_sections_starting(check_prefix);
    for (const ini_section& s : watch_to_ini(now)) {
        for (const auto& [key, value] : s.values) {
            edits.set(s.name, key, QByteArray::fromStdString(value));
        }
    }
    return rewrite_settings(conf_path, QString(), edits);
}

}  // namespace vorn
