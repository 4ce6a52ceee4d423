#include "engine/settings_rewrite.h"

#include <QDir>

#include <list>
#include <utility>

namespace vorn {
namespace {

const QByteArray utf8_bom("\xEF\xBB\xBF");

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// Section names are matched as the INI library matches them: ASCII letters in either case.
bool starts_with_any_case(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(name[i]) != lower(prefix[i])) return false;
    }
    return true;
}

bool apply(const settings_edits::edit& e, CSimpleIniA& ini) {
    using kind = settings_edits::edit::kind;
    switch (e.what) {
        case kind::set:
            return ini.SetValue(e.section.c_str(), e.key.c_str(), e.value.constData()) >= 0;
        case kind::remove_key:
            ini.Delete(e.section.c_str(), e.key.c_str());
            return true;
        case kind::remove_section:
            ini.Delete(e.section.c_str(), nullptr);
            return true;
        case kind::remove_sections_starting: {
            CSimpleIniA::TNamesDepend sections;
            ini.GetAllSections(sections);
            // Copied out first: a deleted section's name goes with it.
            std::list<std::string> gone;
            for (const auto& s : sections) {
                if (starts_with_any_case(s.pItem, e.section)) gone.emplace_back(s.pItem);
            }
            for (const std::string& s : gone) ini.Delete(s.c_str(), nullptr);
            return true;
        }
    }
    return false;
}

}  // namespace

settings_text read_settings_text(const QString& path) {
    settings_file_bytes read = read_settings_bytes(path, largest_settings_file);
    settings_text text;
    text.status = read.status;
    text.size = read.size;
    text.why = std::move(read.why);
    if (text.status != settings_text::state::read) return text;
    text.bytes = std::move(read.bytes);
    text.bom = text.bytes.startsWith(utf8_bom);
    text.crlf = text.bytes.contains("\r\n");
    // The parser stops at a zero byte; treating it as a line break keeps the keys behind it.
    text.bytes.replace('\0', '\n');
    return text;
}

// A rewrite would drop every key we could not see, or land in a file that is not ours.
QString settings_kept_reason(const QString& path, const settings_text& text) {
    switch (text.status) {
        case settings_text::state::unreadable:
            return QStringLiteral("无法读取 %1，为免丢失其中内容，不改写它").arg(native(path));
        case settings_text::state::refused_link:
            return text.why;
        case settings_text::state::too_large:
            return QStringLiteral("%1 过大（%2 字节），不读取也不改写它")
                .arg(native(path))
                .arg(text.size);
        default:
            return QString();
    }
}

QString no_settings_place_reason() {
    return QStringLiteral("找不到保存设置的位置（没有用户配置目录）");
}

// Keys only, no multi-line values and no quote handling: values are taken as they stand.
// Duplicate keys collapse to the last one, which is what a read returns and what a save keeps.
void parse_settings_text(const settings_text& text, CSimpleIniA& ini) {
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    ini.SetQuotes(false);
    ini.SetSpaces(false);  // "key=value": a leading blank of the value stays visible as such
    if (text.status == settings_text::state::read) {
        ini.LoadData(text.bytes.constData(), static_cast<size_t>(text.bytes.size()));
    }
}

settings_edits& settings_edits::set(std::string section, std::string key, QByteArray value) {
    edits_.push_back({edit::kind::set, std::move(section), std::move(key), std::move(value)});
    return *this;
}

settings_edits& settings_edits::remove(std::string section, std::string key) {
    edits_.push_back({edit::kind::remove_key, std::move(section), std::move(key), {}});
    return *this;
}

settings_edits& settings_edits::remove_section(std::string section) {
    edits_.push_back({edit::kind::remove_section, std::move(section), {}, {}});
    return *this;
}

settings_edits& settings_edits::remove_sections_starting(std::string prefix) {
    edits_.push_back({edit::kind::remove_sections_starting, std::move(prefix), {}, {}});
    return *this;
}

QString rewrite_settings(const QString& path, const QString& rewrite_refusal,
                         const settings_edits& edits) {
    if (!rewrite_refusal.isEmpty()) return rewrite_refusal;
    if (path.isEmpty()) return no_settings_place_reason();
    if (edits.empty()) return QString();
    // Read again now: another part of the program may have written its keys since the load.
    settings_text content = read_settings_text(path);
    if (const QString kept = settings_kept_reason(path, content); !kept.isEmpty()) return kept;
    const QString no_text = QStringLiteral("无法生成 %1 的内容").arg(native(path));
    std::string text;
    {
        CSimpleIniA ini;
        parse_settings_text(content, ini);
        // The parser keeps its own copy; holding ours too would double a large file's cost.
        const qsizetype size = content.bytes.size();
        content.bytes = QByteArray();
        qsizetype room = size + 4096;
        for (const auto& e : edits.edits()) {
            if (!apply(e, ini)) return no_text;
            room += e.value.size();
        }
        text.reserve(static_cast<std::size_t>(room));
        if (ini.Save(text, false) < 0) return no_text;
    }
    QByteArray bytes = QByteArray::fromStdString(text);
    text = std::string();
    if (content.crlf) {
        // Keep the file's own line ends; comments may carry their original '\r' already.
        bytes.replace("\r\n", "\n");
        bytes.replace("\n", "\r\n");
    }
    // A first key whose name starts with the mark's bytes (it followed a line the rewrite drops)
    // gets a mark before it, or readers would take its first bytes for the file's mark.
    if (content.bom || bytes.startsWith(utf8_bom)) bytes.prepend(utf8_bom);
    return replace_settings_bytes(path, bytes);
}

}  // namespace vorn
