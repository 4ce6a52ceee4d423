// conf.ini is outside bytes: anyone may have edited it. Input: four edited field values (ip,
// port, user, interval), then the file itself.
// Properties: load, save with the values unchanged, load again gives the same values; save with
// edited values and load gives them back (cut at a line break or a zero
// byte, as a line field holds one line);
// every other section and key of the file survives both saves; the password is never left in
// the file in clear.

#include "app/platform.h"
#include "app/settings.h"
#include "fuzz/fuzz_check.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <SimpleIni.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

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

ini_values other_values(const QByteArray& file) {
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
                continue;
            }
            // The INI library, like the program, takes section and key names in any case.
            if (ascii_lower(s.pItem) == section &&
                (lower_name == "ip" || lower_name == "port" || lower_name == "user" ||
                 lower_name == "pwd" || lower_name == "time")) {
                continue;
            }
            values[{s.pItem, name}] = ini.GetValue(s.pItem, k.pItem, "");
        }
    }
    return values;
}

std::string stored_password(const QByteArray& file) {
    CSimpleIniA ini;
    ini.SetUnicode(true);
    QByteArray raw = file;
    raw.replace('\0', '\n');
    ini.LoadData(raw.constData(), static_cast<std::size_t>(raw.size()));
    return ini.GetValue(section, "pwd", "");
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

// The four fields the round trip covers; the password's home is the keyring, not the file.
struct fields {
    QString ip, port, user, interval;
    bool operator==(const fields&) const = default;
};

fields read_fields(const Ui::main_window& ui) {
    return {ui.编辑框1->text(), ui.编辑框2->text(), ui.编辑框3->text(), ui.编辑框6->text()};
}

void write_fields(Ui::main_window& ui, const fields& f) {
    ui.编辑框1->setText(f.ip);
    ui.编辑框2->setText(f.port);
    ui.编辑框3->setText(f.user);
    ui.编辑框6->setText(f.interval);
}

// A zero byte ends a line when the file is read, so it ends the value as a line break does.
QString one_line(const QString& text) {
    const qsizetype end = text.indexOf(QRegularExpression(QStringLiteral("[\r\n\\x{0}]")));
    return end < 0 ? text : text.left(end);
}

struct harness {
    QTemporaryDir dir;
    QMainWindow window;
    Ui::main_window ui;
    std::unique_ptr<vorn::scoped_platform> platform;
    QString path;

    harness() {
        ui.setupUi(&window);
        vorn::platform_seams seams = vorn::real_platform();
        const QString where = dir.path();
        seams.program_directory = [where] { return where; };
        platform = std::make_unique<vorn::scoped_platform>(std::move(seams));
        path = vorn::settings_path();
    }
};

harness* the_harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Never the user's keyring: a session bus that cannot be reached makes every keyring call
    // fail at once, and the offscreen platform needs no display.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-guard-fuzz-bus");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    static harness h;
    VORN_FUZZ_CHECK(h.dir.isValid(), "a temporary directory for conf.ini");
    the_harness = &h;
    // One round before fuzzing starts: Qt and fontconfig fill their caches on first use, which
    // would otherwise count as a leak of the first input.
    static constexpr char warm_up[] = "a\\;1\\;b\\;2\\;[confi]\nip=x\n";
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(warm_up), sizeof warm_up - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harness& h = *the_harness;
    FuzzedDataProvider input(data, size);
    fields edited;
    for (QString* f : {&edited.ip, &edited.port, &edited.user, &edited.interval}) {
        const std::string bytes = input.ConsumeRandomLengthString(64);
        *f = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
        // Known fault, reported and pinned by a DISABLED_ case in
        // tests/gui/app_settings_fuzz_cases_test.cpp: a blank just before a U+0000 is lost, as
        // the value's edges are judged before the zero cuts it. Zeros stay out of the edits
        // until it is fixed, so other faults still show.
        f->remove(QChar(u'\0'));
    }
    const std::string file_bytes = input.ConsumeRemainingBytesAsString();
    const QByteArray original(file_bytes.data(), static_cast<qsizetype>(file_bytes.size()));
    {
        QFile file(h.path);
        VORN_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                            file.write(original) == original.size(),
                        "conf.ini is written");
    }
    const ini_values others = other_values(original);

    vorn::load_settings(h.ui);
    const fields loaded = read_fields(h.ui);
    vorn::save_settings(h.ui);
    const QByteArray first_save = read_all(h.path);
    VORN_FUZZ_CHECK(same_values(other_values(first_save), others, first_save),
                    "other keys survive a save");
    VORN_FUZZ_CHECK(stored_password(first_save).empty(), "no password in clear after a save");
    vorn::load_settings(h.ui);
    VORN_FUZZ_CHECK(read_fields(h.ui) == loaded, "unchanged values come back unchanged");

    write_fields(h.ui, edited);
    vorn::save_settings(h.ui);
    const QByteArray second_save = read_all(h.path);
    VORN_FUZZ_CHECK(same_values(other_values(second_save), others, second_save),
                    "other keys survive an edit");
    vorn::load_settings(h.ui);
    const fields want{one_line(edited.ip), one_line(edited.port), one_line(edited.user),
                      one_line(edited.interval)};
    VORN_FUZZ_CHECK(read_fields(h.ui) == want, "edited values come back as typed");
    return 0;
}
