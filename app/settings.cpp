#include "app/settings.h"

#include "app/password_store.h"
#include "app/platform.h"
#include "ui_main_window.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <SimpleIni.h>

#include <array>
#include <optional>
#include <string>

namespace vorn {
namespace {

constexpr const char* section = "confi";

struct bound_field {
    const char* key;
    QLineEdit* Ui::main_window::*field;
};

// Read and written in this order.
const std::array<bound_field, 5> bound_fields{{
    {"ip", &Ui::main_window::编辑框1},
    {"port", &Ui::main_window::编辑框2},
    {"user", &Ui::main_window::编辑框3},
    {"pwd", &Ui::main_window::编辑框4},
    {"time", &Ui::main_window::编辑框6},
}};

const QByteArray utf8_bom("\xEF\xBB\xBF");

// What the file held when we read it. `unreadable` means it exists but could not be read, in
// which case we must not write it either: a rewrite would drop every key we could not see.
struct file_content {
    bool unreadable = false;
    bool crlf = false;
    bool bom = false;
};

// Keys only, no multi-line values and no quote handling: values are taken as they stand.
// Duplicate keys collapse to the last one, which is what a read returns and what a save keeps.
void configure(CSimpleIniA& ini) {
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    ini.SetQuotes(false);
    ini.SetSpaces(false);  // "key=value": a leading blank of the value stays visible as such
}

file_content read_ini(const QString& path, CSimpleIniA& ini) {
    file_content content;
    QFile file(path);
    if (!file.exists()) return content;
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        content.unreadable = true;
        return content;
    }
    QByteArray raw = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        content.unreadable = true;
        return content;
    }
    content.bom = raw.startsWith(utf8_bom);
    content.crlf = raw.contains("\r\n");
    // The parser stops at a zero byte; treating it as a line break keeps the keys behind it.
    raw.replace('\0', '\n');
    ini.LoadData(raw.constData(), static_cast<size_t>(raw.size()));
    return content;
}

// The INI parser trims blanks around a value and would drop them. A value whose edges would
// change that way is wrapped in one pair of double quotes, and so is a value that already
// starts and ends with one; everything else is stored byte for byte. Reading undoes exactly
// this, so any single-line text comes back as it was typed.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string to_stored(const QString& text) {
    std::string value = text.toStdString();
    // A line field holds one line; a break would end the value early and start a bogus key.
    const auto line_break = value.find_first_of("\r\n");
    if (line_break != std::string::npos) value.resize(line_break);
    const bool wrapped = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    const bool edge_blank = !value.empty() && (is_blank(value.front()) || is_blank(value.back()));
    if (wrapped || edge_blank) value = '"' + value + '"';
    return value;
}

QString from_stored(const char* stored) {
    std::string value(stored);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return QString::fromStdString(value);
}

void write_ini(const QString& path, const CSimpleIniA& ini, const file_content& content) {
    std::string text;
    if (ini.Save(text, false) < 0) return;
    QByteArray bytes = QByteArray::fromStdString(text);
    if (content.crlf) {
        // Keep the file's own line ends; comments may carry their original '\r' already.
        bytes.replace("\r\n", "\n");
        bytes.replace("\n", "\r\n");
    }
    if (content.bom) bytes.prepend(utf8_bom);
    // Written beside the old file and renamed over it, so a crash mid-write never leaves half a
    // file; the old file's permissions carry over. Where the directory refuses new files, the
    // file is rewritten in place instead.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) return;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}

}  // namespace

QString settings_path() { return platform().program_directory() + QStringLiteral("/conf.ini"); }

void load_settings(Ui::main_window& ui) {
    const QString path = settings_path();
    CSimpleIniA ini;
    configure(ini);
    read_ini(path, ini);
    for (const bound_field& f : bound_fields) {
        (ui.*f.field)->setText(from_stored(ini.GetValue(section, f.key, "")));
    }
    // A clear password from an earlier version is what the operator last saved, so it wins;
    // otherwise the keyring holds it.
    if (ui.编辑框4->text().isEmpty()) {
        if (const std::optional<QString> stored = read_stored_password(path)) {
            ui.编辑框4->setText(*stored);
        }
    }
}

void save_settings(Ui::main_window& ui) {
    const QString path = settings_path();
    // The password goes to the keyring only. When no keyring answers it is not kept at all:
    // conf.ini never holds it in clear.
    write_stored_password(path, ui.编辑框4->text());

    CSimpleIniA ini;
    configure(ini);
    const file_content content = read_ini(path, ini);
    if (content.unreadable) return;
    for (const bound_field& f : bound_fields) {
        const bool is_password = f.field == &Ui::main_window::编辑框4;
        const QString text = is_password ? QString() : (ui.*f.field)->text();
        ini.SetValue(section, f.key, to_stored(text).c_str());
    }
    write_ini(path, ini, content);
}

}  // namespace vorn
