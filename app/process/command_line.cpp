/*
 * Turns the program's arguments into a command_line_outcome before any of Qt exists: either a run,
 * with the options it found filled in, or an exit, with its status and the text to print.
 * Arguments are matched left to right, and the first one that settles the outcome stops the loop.
 * --version and --help exit with 0, a malformed or missing value exits through usage_error with 2,
 * and a settings path that cannot be decoded exits with 1. Qt's generic options are only skipped,
 * together with their values, so QApplication still sees them. Checks that span several options
 * run after the loop.
 */
#include "app/process/command_line.h"

#include "engine/settings_location.h"
#include "guard/maintenance.h"

#include <algorithm>
#include <array>

namespace vorn {
namespace {

// Printed whole on stdout by --help, and appended to every usage error on stderr.
constexpr std::string_view usage_text =
    "Usage: vorn-guard [--config FILE] [--metrics ADDRESS:PORT]\n"
    "                  [--headless | --status | --version | --help]\n"
    "       vorn-guard --maintenance FILE LENGTH\n"
    "       vorn-guard [--metrics ADDRESS:PORT] --export-prometheus DIR\n"
    "Keeps one service on a remote Linux server under a timed guard over SSH.\n"
    "\n"
    "  --config FILE  guard with the settings in FILE (created at the first save if missing);\n"
    "                 its log lies beside it. Without it, the default conf.ini is used.\n"
    "  --headless     run every armed guard without a display (the systemd user service\n"
    "                 vorn-guard.service does so); SIGHUP reads the settings files again\n"
    "  --status       print every guard of the running vorn-guard and exit: 0 none failing,\n"
    "                 1 some failing, 3 no vorn-guard answers\n"
    "  --maintenance FILE LENGTH\n"
    "                 put the guard of FILE in maintenance for LENGTH from now (30m, 2h, 90;\n"
    "                 0 or end ends it): it checks and logs, but neither restarts nor alerts.\n"
    "                 Told to the running vorn-guard; without one, written into FILE.\n"
    "  --metrics ADDRESS:PORT\n"
    "                 serve the guards' figures for Prometheus on http://ADDRESS:PORT/metrics\n"
    "                 (a bare PORT is 127.0.0.1:PORT; 9464 is the usual one). Without it, the\n"
    "                 key metrics in [confi] of the default conf.ini; without both, none.\n"
    "  --export-prometheus DIR\n"
    "                 write prometheus.yml (scraping that address), the alert rules and the\n"
    "                 blackbox_exporter targets of the guards' checks from here into DIR\n"
    "  --version      print the version and exit\n"
    "  --help         print this text and exit\n"
    "\n"
    "A start while vorn-guard already runs for this user hands the settings file over to the\n"
    "running program, which opens a window for it (or raises the one it has), and exits.\n"
    "\n"
    "Qt's own options (-platform, -style, -session, ...) are passed on to Qt.\n";

// Qt's generic options that take a value, and those that stand alone. Qt reads them itself; the
// session manager restarts a program with -session, so refusing them would break restores.
constexpr std::array<std::string_view, 11> qt_options_with_value{
    "platform",    "platformpluginpath", "platformtheme", "plugin",     "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "style",         "stylesheet", "session",
    "display"};
// These take no value, so only the name itself is skipped.
constexpr std::array<std::string_view, 5> qt_flags{"reverse", "widgetcount", "nograb", "dograb",
                                                   "sync"};

// A linear search, compared against the name with its leading dashes already removed.
template <std::size_t n>
bool listed(const std::array<std::string_view, n>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Builds an exit outcome from nothing, so options parsed before it (--config, --headless, ...) do
// not carry over into it.
command_line_outcome finish(int status, std::string out, std::string err) {
    command_line_outcome outcome;
    outcome.what = command_line_outcome::action::exit;
    outcome.exit_status = status;
    outcome.out = std::move(out);
    outcome.err = std::move(err);
    return outcome;
}

// Exit status 2, with the message first and the full usage after it: "--bogus" gives "vorn-guard:
// unknown option '--bogus'", a line break, then usage_text.
command_line_outcome usage_error(std::string_view message) {
    std::string err = "vorn-guard: ";
    err += message;
    err += '\n';
    err += usage_text;
    return finish(2, {}, std::move(err));
}

}  // namespace

// The order of arguments decides the outcome: "--version --bogus" prints the version, while
// "--bogus --version" is a usage error, because the loop stops at the first argument that settles
// things.
command_line_outcome parse_command_line(const std::vector<std::string_view>& args) {
    command_line_outcome outcome;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--version" || arg == "-v") {
            return finish(0, "vorn-guard " VORN_VERSION "\n", {});
        }
        if (arg == "--help" || arg == "-h") return finish(0, std::string(usage_text), {});

        // Repeating the same one of these is allowed, and the conflict is found when the second of
        // the two kinds appears, whichever it is.
        if (arg == "--headless" || arg == "--status") {
            (arg == "--headless" ? outcome.headless : outcome.status) = true;
            if (outcome.headless && outcome.status) {
                return usage_error("options '--headless' and '--status' exclude each other");
            }
            continue;
        }
        // Two forms: "--config FILE" takes the next argument as it stands, even if it starts with
        // a dash, while "--config=FILE" takes the rest of the same argument, so "--config=" gives
        // an empty value.
        if (arg == "--config" || arg.starts_with("--config=")) {
            std::string_view value;
            if (arg == "--config") {
                if (i + 1 >= args.size()) return usage_error("option '--config' needs a value");
                value = args[++i];
            } else {
                value = arg.substr(std::string_view("--config=").size());
            }
            if (value.empty()) return usage_error("option '--config' needs a file name");
            if (outcome.config_file) return usage_error("option '--config' given twice");
            // A name that path_from_bytes cannot decode is not a usage error: it exits with status
            // 1 and the reason alone, without the usage text.
            if (const QByteArray bytes(value.data(), static_cast<qsizetype>(value.size()));
                !path_from_bytes(bytes)) {
                return finish(1, {},
                              "vorn-guard: " + undecodable_path_reason(bytes).toStdString() + '\n');
            }
            outcome.config_file = std::string(value);
            continue;
        }

        // The two options share one code path through a reference to their own slot. Neither has
        // an "=" form, and the address or directory is not checked here.
        if (arg == "--metrics" || arg == "--export-prometheus") {
            const bool metrics = arg == "--metrics";
            std::optional<std::string>& slot =
                metrics ? outcome.metrics : outcome.export_prometheus;
            // A following argument that exists but is empty counts as missing.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage_error("option '" + std::string(arg) + "' needs " +
                                   (metrics ? "an address (ADDRESS:PORT or PORT)" : "a directory"));
            }
            if (slot) return usage_error("option '" + std::string(arg) + "' given twice");
            slot = std::string(args[++i]);
            continue;
        }

        if (arg == "--maintenance") {
            // Two more arguments are needed. With args of size 3 and i at 0, 2 >= 3 is false and
            // parsing goes on; with size 2 it stops here.
            if (i + 2 >= args.size())
                return usage_error("option '--maintenance' needs a file and a length");
            const std::string_view file = args[++i];
            const std::string_view length = args[++i];
            if (file.empty()) return usage_error("option '--maintenance' needs a file name");
            if (outcome.maintenance_file) return usage_error("option '--maintenance' given twice");
            // Checked after the duplicate test and before the path is decoded, so a repeated
            // --maintenance is reported before a bad length.
            const std::optional<int> minutes = parse_maintenance_length(length);
            if (!minutes) {
                return usage_error("'" + std::string(length) +
                                   "' is not a length: 30m, 2h, 90 (minutes), up to a week; 0 or "
                                   "end ends the maintenance");
            }
            if (const QByteArray bytes(file.data(), static_cast<qsizetype>(file.size()));
                !path_from_bytes(bytes)) {
                return finish(1, {},
                              "vorn-guard: " + undecodable_path_reason(bytes).toStdString() + '\n');
            }
            outcome.maintenance_file = std::string(file);
            outcome.maintenance_minutes = *minutes;
            continue;
        }

        // Qt accepts its options with one dash or two.
        std::string_view name = arg;
        // A bare word without a dash is never accepted; "-reverse" and "--reverse" are treated
        // alike.
        if (name.starts_with("--")) {
            name.remove_prefix(2);
        } else if (name.starts_with("-")) {
            name.remove_prefix(1);
        } else {
            return usage_error("unexpected argument '" + std::string(arg) + "'");
        }
        if (listed(qt_flags, name)) continue;
        if (!listed(qt_options_with_value, name)) {
            return usage_error("unknown option '" + std::string(arg) + "'");
        }
        // The value is skipped unchecked, even when it is empty or starts with a dash. Only the
        // spaced form is recognised: "-platform=xcb" is not listed and ends as an unknown option.
        if (i + 1 >= args.size()) {
            return usage_error("option '" + std::string(arg) + "' needs a value");
        }
        ++i;
        if (name == "platform") outcome.platform_named = true;
    }
    // Checks across options, made only once every argument has parsed; --export-prometheus may be
    // paired with --metrics and nothing else.
    if (outcome.maintenance_file && outcome.config_file)
        return usage_error("'--maintenance' names its own file; leave out '--config'");
    if (outcome.export_prometheus &&
        (outcome.headless || outcome.status || outcome.maintenance_file || outcome.config_file)) {
        return usage_error("'--export-prometheus' goes alone (with '--metrics' at most)");
    }
    return outcome;
}

// argv[0] is left out; the views point into argv, so they stay valid only as long as argv does.
std::vector<std::string_view> arguments_of(int argc, const char* const* argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace vorn
