#include "app_settings_fixture.h"
#include "support/process_figures.h"

#include <QCryptographicHash>

#include <cstdio>
#include <fstream>
#include <string>

namespace vorn::test {
namespace {

using SettingsValues = settings_fixture;

// Bytes a field cannot show as they are (not UTF-8), and stored forms the reader unwraps.
struct raw_case {
    const char* name;
    QByteArray stored;  // as it stands in the file after "ip=" and "user="
};

TEST_F(SettingsValues, UntouchedValuesAreWrittenBackByteForByte) {
    const raw_case cases[] = {
        {"latin-1", QByteArray("caf\xE9")},
        {"gb2312", QByteArray("\xB7\xFE\xCE\xF1\xC6\xF7")},
        {"stray continuation", QByteArray("a\x80\x80z")},
        {"overlong slash", QByteArray("\xC0\xAF")},
        {"quoted blanks", QByteArray("\" edge \"")},
        {"quoted nothing", QByteArray("\"\"")},
    };
    for (const raw_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_ini("[confi]\nip=" + c.stored + "\nuser=" + c.stored + "\ntime=5\n");
        const save_outcome saved = run([](settings_fields& f) { f.port = QStringLiteral("2222"); });
        EXPECT_TRUE(saved.problem.isEmpty()) << saved.problem.toStdString();
        const QByteArray ini = read_ini();
        EXPECT_TRUE(ini.contains("\nip=" + c.stored + "\n")) << ini.toStdString();
        EXPECT_TRUE(ini.contains("\nuser=" + c.stored + "\n")) << ini.toStdString();
        EXPECT_TRUE(ini.contains("\nport=2222\n")) << ini.toStdString();
        // A second untouched run changes nothing at all.
        run([](settings_fields&) {});
        EXPECT_EQ(read_ini(), ini);
    }
}

TEST_F(SettingsValues, AnEditedValueReplacesTheStoredBytes) {
    write_ini("[confi]\nip=caf\xE9\nuser=caf\xE9\n");
    run([](settings_fields& f) { f.ip = QStringLiteral("café"); });
    const QByteArray ini = read_ini();
    EXPECT_TRUE(ini.contains("\nip=caf\xC3\xA9\n")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("\nuser=caf\xE9\n")) << ini.toStdString();
}

// Longer than a field is meant to show: left out of the field, kept in the file as it is, and
// replaced only when the operator types something into that field.
TEST_F(SettingsValues, OversizedValuesAreNotShownAndKeptAsTheyAre) {
    struct size_case {
        const char* key;
        QString settings_fields::*field;
        qsizetype bytes;
    };
    const size_case cases[] = {
        {"ip", &settings_fields::ip, longest_shown_value + 1},
        {"user", &settings_fields::user, 64 * 1024},
        {"time", &settings_fields::interval, 1024 * 1024},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.key);
        const QByteArray value(c.bytes, 'v');
        const QByteArray line = QByteArray(c.key) + '=' + value + '\n';
        write_ini("[confi]\n" + line + "port=22\n");
        const loaded_settings loaded = load();
        EXPECT_TRUE((loaded.fields.*c.field).isEmpty());
        EXPECT_TRUE(loaded.notice.contains(QString::fromLatin1(c.key)))
            << loaded.notice.toStdString();
        settings_fields now = loaded.fields;
        now.port = QStringLiteral("23");
        EXPECT_TRUE(save(loaded, now).problem.isEmpty());
        EXPECT_TRUE(read_ini().contains("\n" + line)) << "value not kept";
        EXPECT_TRUE(read_ini().contains("\nport=23\n"));

        run([&](settings_fields& f) { f.*c.field = QStringLiteral("typed"); });
        EXPECT_TRUE(read_ini().contains("\n" + QByteArray(c.key) + "=typed\n"));
        EXPECT_FALSE(read_ini().contains(value));
    }
}

// Peak resident memory of the process since the last reset, in KiB; -1 where Linux does not say.
long peak_rss_kib() { return status_kib("VmHWM"); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Prints the memory a 20 MB value costs from start to close; asserts only that it stays out of
// the field and in the file.
TEST_F(SettingsValues, TwentyMegabyteValueIsKeptWithoutBeingLoaded) {
    const QByteArray value(20 * 1000 * 1000, 'i');
    write_ini("[confi]\nip=" + value + "\nuser=u\n");
    const QByteArray digest = QCryptographicHash::hash(value, QCryptographicHash::Sha256);
    reset_peak_rss();
    const long before = peak_rss_kib();
    {
        const loaded_settings loaded = load();
        EXPECT_TRUE(loaded.fields.ip.isEmpty());
        EXPECT_EQ(loaded.fields.user, "u");
        settings_fields now = loaded.fields;
        now.user = QStringLiteral("v");
        EXPECT_TRUE(save(loaded, now).problem.isEmpty());
    }
    std::printf("[ figures  ] 20 MB ip value, start and close: peak RSS %ld KiB (was %ld KiB)\n",
                peak_rss_kib(), before);
    const QByteArray ini = read_ini();
    const QByteArray prefix("[confi]\nip=");
    ASSERT_TRUE(ini.startsWith(prefix));
    EXPECT_EQ(
        QCryptographicHash::hash(ini.mid(prefix.size(), value.size()), QCryptographicHash::Sha256),
        digest);
    EXPECT_TRUE(ini.mid(prefix.size() + value.size()).startsWith("\nuser=v\n"));
}

// A file too large to be a settings file is not parsed and never rewritten.
TEST_F(SettingsValues, OversizedFileIsNeitherParsedNorRewritten) {
    QByteArray bytes("[confi]\nuser=u\nip=");
    bytes += QByteArray(largest_settings_file, 'i');
    bytes += '\n';
    write_ini(bytes);
    const loaded_settings loaded = load();
    EXPECT_TRUE(loaded.fields.user.isEmpty());
    EXPECT_TRUE(loaded.notice.contains(QStringLiteral("设置未载入")))
        << loaded.notice.toStdString();
    // Nothing typed: nothing is lost by leaving it.
    EXPECT_TRUE(save(loaded, loaded.fields).problem.isEmpty());
    settings_fields now = loaded.fields;
    now.user = QStringLiteral("v");
    const save_outcome saved = save(loaded, now);
    EXPECT_FALSE(saved.problem.isEmpty());
    EXPECT_FALSE(saved.problem.isEmpty());
    EXPECT_TRUE(read_ini() == bytes) << "the file changed";
}

}  // namespace
}  // namespace vorn::test
