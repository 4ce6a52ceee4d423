#include "app/process/command_line.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

namespace {

using action = vorn::command_line_outcome::action;

std::string join(const std::vector<std::string_view>& args) {
    std::string text;
    for (std::string_view a : args) (text += a) += ' ';
    return text;
}

TEST(CommandLine, DecidesWhatTheArgumentsAskFor) {
    // What reaches stdout / stderr, as "empty", "version", "usage" or "error" (usage on stderr
    // after a line that names the problem).
    struct row {
        std::vector<std::string_view> args;
        action what;
        int status;
        std::string_view out;
        std::string_view err;
        bool platform_named;
    };
    const row rows[] = {
        {{}, action::run, 0, "empty", "empty", false},
        {{"--version"}, action::exit, 0, "version", "empty", false},
        {{"-v"}, action::exit, 0, "version", "empty", false},
        {{"--help"}, action::exit, 0, "usage", "empty", false},
        {{"-h"}, action::exit, 0, "usage", "empty", false},
        // The first argument that decides wins.
        {{"--help", "--bogus"}, action::exit, 0, "usage", "empty", false},
        {{"--bogus", "--help"}, action::exit, 2, "empty", "error", false},
        {{"--bogus"}, action::exit, 2, "empty", "error", false},
        {{"-version"}, action::exit, 2, "empty", "error", false},
        {{"---help"}, action::exit, 2, "empty", "error", false},
        {{"conf.ini"}, action::exit, 2, "empty", "error", false},
        {{""}, action::exit, 2, "empty", "error", false},
        {{"-"}, action::exit, 2, "empty", "error", false},
        // Qt's own options pass through to QApplication, with one dash or two.
        {{"-platform", "offscreen"}, action::run, 0, "empty", "empty", true},
        {{"--platform", "xcb"}, action::run, 0, "empty", "empty", true},
        {{"-style", "fusion", "-reverse"}, action::run, 0, "empty", "empty", false},
        {{"-session", "1234abcd_5678"}, action::run, 0, "empty", "empty", false},
        {{"--sync", "-qwindowtitle", "--version"}, action::run, 0, "empty", "empty", false},
        // A value is taken as a value, even when it looks like an option.
        {{"-style", "--version"}, action::run, 0, "empty", "empty", false},
        {{"-platform"}, action::exit, 2, "empty", "error", false},
        {{"-reverse", "-session"}, action::exit, 2, "empty", "error", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("arguments: " + join(r.args));
        const vorn::command_line_outcome got = vorn::parse_command_line(r.args);
        EXPECT_EQ(got.what, r.what);
        EXPECT_EQ(got.exit_status, r.status);
        EXPECT_EQ(got.platform_named, r.platform_named);
        const auto expect_text = [](const std::string& text, std::string_view kind) {
            if (kind == "empty") {
                EXPECT_EQ(text, "");
            } else if (kind == "version") {
                EXPECT_EQ(text, "vorn-guard " VORN_VERSION "\n");
            } else if (kind == "usage") {
                EXPECT_TRUE(text.starts_with("Usage: vorn-guard")) << text;
            } else {
                EXPECT_TRUE(text.starts_with("vorn-guard: ")) << text;
                EXPECT_NE(text.find("\nUsage: vorn-guard"), std::string::npos) << text;
            }
        };
        expect_text(got.out, r.out);
        expect_text(got.err, r.err);
    }
}

TEST(CommandLine, TakesAFileAndALengthForMaintenance) {
    // arguments, the file and minutes taken, exit status (0: run)
    struct row {
        std::vector<std::string_view> args;
        std::string_view file;
        int minutes;
        int status;
    };
    const row rows[] = {
        {{"--maintenance", "web.ini", "30m"}, "web.ini", 30, 0},
        {{"--maintenance", "web.ini", "2h"}, "web.ini", 120, 0},
        {{"--maintenance", "web.ini", "45"}, "web.ini", 45, 0},
        {{"--maintenance", "web.ini", "0"}, "web.ini", 0, 0},
        {{"--maintenance", "web.ini", "end"}, "web.ini", 0, 0},
        {{"--maintenance", "web.ini", "168h"}, "web.ini", 7 * 24 * 60, 0},
        {{"--maintenance", "web.ini", "169h"}, "", 0, 2},
        {{"--maintenance", "web.ini", "-5m"}, "", 0, 2},
        {{"--maintenance", "web.ini", "30s"}, "", 0, 2},
        {{"--maintenance", "web.ini", ""}, "", 0, 2},
        {{"--maintenance", "web.ini"}, "", 0, 2},
        {{"--maintenance", "", "30m"}, "", 0, 2},
        {{"--maintenance", "a.ini", "30m", "--maintenance", "b.ini", "1h"}, "", 0, 2},
        {{"--maintenance", "a.ini", "30m", "--config", "a.ini"}, "", 0, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("arguments: " + join(r.args));
        const vorn::command_line_outcome got = vorn::parse_command_line(r.args);
        EXPECT_EQ(got.exit_status, r.status);
        if (r.status == 0) {
            EXPECT_EQ(got.what, action::run);
            ASSERT_TRUE(got.maintenance_file.has_value());
            EXPECT_EQ(*got.maintenance_file, r.file);
            EXPECT_EQ(got.maintenance_minutes, r.minutes);
        } else {
            EXPECT_EQ(got.what, action::exit);
            EXPECT_TRUE(got.err.starts_with("vorn-guard: ")) << got.err;
        }
    }
}

TEST(CommandLine, TakesTheSettingsFileOfConfig) {
    // arguments, the file taken ("" for none), exit status (0: run)
    struct row {
        std::vector<std::string_view> args;
        std::string_view file;
        int status;
    };
    const row rows[] = {
        {{"--config", "web.ini"}, "web.ini", 0},
        {{"--config=/etc/guards/db.ini"}, "/etc/guards/db.ini", 0},
        // A file name that looks like an option is still the value.
        {{"--config", "--help"}, "--help", 0},
        {{"--config", "a b.ini", "-platform", "offscreen"}, "a b.ini", 0},
        {{"-style", "fusion", "--config", "x.ini"}, "x.ini", 0},
        {{"--config"}, "", 2},
        {{"--config="}, "", 2},
        {{"--config", ""}, "", 2},
        {{"--config", "a.ini", "--config", "b.ini"}, "", 2},
        {{"--config", "a.ini", "b.ini"}, "", 2},
        // Only the long form: Qt's options take one dash, and -config is none of them.
        {{"-config", "a.ini"}, "", 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("arguments: " + join(r.args));
        const vorn::command_line_outcome got = vorn::parse_command_line(r.args);
        if (r.status == 0) {
            EXPECT_EQ(got.what, action::run);
            ASSERT_TRUE(got.config_file.has_value());
            EXPECT_EQ(*got.config_file, r.file);
        } else {
            EXPECT_EQ(got.what, action::exit);
            EXPECT_EQ(got.exit_status, r.status);
            EXPECT_NE(got.err.find("Usage: vorn-guard"), std::string::npos) << got.err;
        }
    }
    EXPECT_FALSE(vorn::parse_command_line({}).config_file.has_value());
    EXPECT_NE(vorn::parse_command_line({"--help"}).out.find("--config FILE"), std::string::npos);
}

TEST(CommandLine, HeadlessAndStatusAreModesOfTheirOwn) {
    // arguments, headless, status, exit status (0: run)
    struct row {
        std::vector<std::string_view> args;
        bool headless, status;
        int exit_status;
    };
    const row rows[] = {
        {{"--headless"}, true, false, 0},
        {{"--status"}, false, true, 0},
        {{"--headless", "--config", "web.ini"}, true, false, 0},
        {{"--headless", "--status"}, false, false, 2},
        {{"-headless"}, false, false, 2},
        {{"--headless", "--version"}, false, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("arguments: " + join(r.args));
        const vorn::command_line_outcome got = vorn::parse_command_line(r.args);
        if (r.headless || r.status) {
            EXPECT_EQ(got.what, action::run);
            EXPECT_EQ(got.headless, r.headless);
            EXPECT_EQ(got.status, r.status);
        } else {
            EXPECT_EQ(got.what, action::exit);
            EXPECT_EQ(got.exit_status, r.exit_status);
        }
    }
}

TEST(CommandLine, MetricsAndThePrometheusExportTakeOneValueEach) {
    // arguments, metrics, export directory (empty: none), exit status (-1: run)
    struct row {
        std::vector<std::string_view> args;
        std::string_view metrics, dir;
        int exit_status;
    };
    const row rows[] = {
        {{"--headless", "--metrics", "9464"}, "9464", "", -1},
        {{"--metrics", "0.0.0.0:9464", "--config", "web.ini"}, "0.0.0.0:9464", "", -1},
        // Checked when the guards start, so a bad one is said and guarding goes on.
        {{"--metrics", "nowhere"}, "nowhere", "", -1},
        {{"--export-prometheus", "out"}, "", "out", -1},
        {{"--metrics", "[::1]:9500", "--export-prometheus", "out"}, "[::1]:9500", "out", -1},
        {{"--metrics"}, "", "", 2},
        {{"--metrics", ""}, "", "", 2},
        {{"--metrics", "1", "--metrics", "2"}, "", "", 2},
        {{"--export-prometheus"}, "", "", 2},
        {{"--export-prometheus", "out", "--headless"}, "", "", 2},
        {{"--export-prometheus", "out", "--config", "web.ini"}, "", "", 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("arguments: " + join(r.args));
        const vorn::command_line_outcome got = vorn::parse_command_line(r.args);
        if (r.exit_status >= 0) {
            EXPECT_EQ(got.what, action::exit);
            EXPECT_EQ(got.exit_status, r.exit_status);
            continue;
        }
        ASSERT_EQ(got.what, action::run) << got.err;
        EXPECT_EQ(got.metrics.value_or(""), r.metrics);
        EXPECT_EQ(got.export_prometheus.value_or(""), r.dir);
    }
}

// The C library's decoder judges well-formed UTF-8: it refuses overlong forms, surrogates and cut
// sequences rather than replace them.
bool is_utf8(std::string_view s) {
    const iconv_t opened = iconv_open("UTF-32LE", "UTF-8");
    if (opened == reinterpret_cast<iconv_t>(-1)) return false;
    const auto closer = [](iconv_t cd) { iconv_close(cd); };
    const std::unique_ptr<std::remove_pointer_t<iconv_t>, decltype(closer)> decoder(opened, closer);
    std::string in(s);
    std::string out(4 * s.size() + 4, '\0');
    char* in_at = in.data();
    char* out_at = out.data();
    std::size_t in_left = in.size();
    std::size_t out_left = out.size();
    return iconv(decoder.get(), &in_at, &in_left, &out_at, &out_left) !=
               static_cast<std::size_t>(-1) &&
           in_left == 0;
}

// A file name that is not UTF-8 would reach the program as another name (U+FFFD for the odd
// bytes): x\xFF.ini and x\xFE.ini would be one guard, on a file neither named. It is refused,
// with the name shown escaped; every name iconv takes as UTF-8 is kept byte for byte.
TEST(CommandLine, RefusesASettingsFileNameThatIsNotUtf8) {
    const std::string_view names[] = {
        "x\xFF.ini",         "x\xFE.ini",
        "/srv/\xC0\xAF.ini",  // overlong '/'
        "\xED\xA0\x80.ini",  "cut\xE6\x95.ini", "\x80", "数据库.ini", "/tmp/\xF0\x9F\x90\x8D.ini",
        "plain.ini",
    };
    for (const std::string_view name : names) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        for (const bool joined : {false, true}) {
            const std::string glued = "--config=" + std::string(name);
            const vorn::command_line_outcome got =
                joined ? vorn::parse_command_line({glued})
                       : vorn::parse_command_line({"--config", name});
            if (is_utf8(name)) {
                EXPECT_EQ(got.what, action::run);
                ASSERT_TRUE(got.config_file.has_value());
                EXPECT_EQ(*got.config_file, name);
                continue;
            }
            EXPECT_EQ(got.what, action::exit);
            EXPECT_EQ(got.exit_status, 1);
            EXPECT_TRUE(got.out.empty());
            EXPECT_NE(got.err.find("is not valid UTF-8"), std::string::npos) << got.err;
            EXPECT_TRUE(is_utf8(got.err)) << got.err;
            EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
            EXPECT_FALSE(got.config_file.has_value());
        }
    }
    const vorn::command_line_outcome ff = vorn::parse_command_line({"--config", "x\xFF.ini"});
    EXPECT_NE(ff.err.find("x\\xFF.ini"), std::string::npos) << ff.err;
}

TEST(CommandLine, TakesTheArgumentsAfterTheProgramName) {
    const char* argv[] = {"/usr/bin/vorn-guard", "-style", "fusion", nullptr};
    const std::vector<std::string_view> expected{"-style", "fusion"};
    EXPECT_EQ(vorn::arguments_of(3, argv), expected);
    EXPECT_TRUE(vorn::arguments_of(1, argv).empty());
}

TEST(CommandLine, NamesTheOffendingArgument) {
    const vorn::command_line_outcome got = vorn::parse_command_line({"--frobnicate"});
    EXPECT_NE(got.err.find("'--frobnicate'"), std::string::npos) << got.err;
}

}  // namespace
