#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// What the arguments ask for. Parsed before anything of Qt exists, so --version and --help work
// without a display.
struct command_line_outcome {
    enum class action { run, exit };
    action what = action::run;
    int exit_status = 0;          // for action::exit
    std::string out;              // printed to stdout before exiting
    std::string err;              // printed to stderr before exiting
    bool platform_named = false;  // -platform was given: Qt needs no display variable then
    // --config FILE: the settings file to guard, as given (relative to the working directory).
    std::optional<std::string> config_file;
    // --headless: run the guards without a display; --status: print them and exit.
    bool headless = false;
    bool status = false;
    // --maintenance FILE LENGTH: the guard of FILE in maintenance for so many minutes from now
    // (0 ends it), told to the running program, or written into FILE when none runs.
    std::optional<std::string> maintenance_file;
    int maintenance_minutes = 0;
    // --metrics ADDRESS:PORT: serve the guards' figures for Prometheus there (checked when the
    // guards start, so a bad one is said and the guards run regardless).
    std::optional<std::string> metrics;
    // --export-prometheus DIR: write Prometheus's configuration for these guards into DIR.
    std::optional<std::string> export_prometheus;
};

// `args` are the arguments after the program name. Besides --version, --help and --config, the
// options Qt itself takes (-platform, -style, -session, ...) are let through to QApplication;
// anything else is a usage error (exit 2).
command_line_outcome parse_command_line(const std::vector<std::string_view>& args);

// argv[1..argc-1] as views.
std::vector<std::string_view> arguments_of(int argc, const char* const* argv);

}  // namespace vorn
