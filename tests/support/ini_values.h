#pragma once

// Every key of an INI file as the INI library the program uses reads it, for tests that compare
// what a rewrite kept.

#include <QByteArray>

#include <SimpleIni.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

namespace vorn::test {

// (section, key) -> value.
using ini_values = std::map<std::pair<std::string, std::string>, std::string>;

// The keys of `file`, leaving out the sections `skip` names.
inline ini_values read_ini_values(const QByteArray& file,
                                  const std::function<bool(const std::string&)>& skip = {}) {
    CSimpleIniA ini;
    ini.SetUnicode(true);
    ini.LoadData(file.constData(), static_cast<std::size_t>(file.size()));
    ini_values values;
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& s : sections) {
        const std::string name = s.pItem;
        if (skip && skip(name)) continue;
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(s.pItem, keys);
        for (const auto& k : keys) values[{name, k.pItem}] = ini.GetValue(s.pItem, k.pItem, "");
    }
    return values;
}

}  // namespace vorn::test
