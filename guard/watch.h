#pragma once

// What a guard watches when the operator says more than a preset row: any systemd unit, the
// checks that judge it, how it is restarted and how long it is given to come back. Qt-free
// values; the settings file keeps them in sections [watch] and [check.NAME].

#include "guard/checks.h"

#include <optional>
#include <string>
#include <vector>

namespace vorn {

inline constexpr int default_grace_seconds = 30;
inline constexpr int max_grace_seconds = 600;
inline constexpr std::size_t max_restart_command_bytes = 4096;

struct watch_settings {
    std::string unit;             // empty: the chosen preset's unit
    std::string restart_command;  // empty: `sudo systemctl restart UNIT`, with the sudo -S retry
    int grace_seconds = default_grace_seconds;  // after a restart, before the checks run again
    std::vector<check> checks;                  // empty: the preset's routine restart
    friend bool operator==(const watch_settings&, const watch_settings&) = default;

    // Nothing set: the guard behaves as one whose file has no such sections.
    bool is_default() const { return *this == watch_settings{}; }
};

// Why these settings are refused, in Chinese for the dialog; empty when accepted.
std::string watch_refusal(const watch_settings& w);

// `sudo systemctl restart UNIT`, the unit quoted for the shell only where it needs it.
std::string default_restart_command(const std::string& unit);

// The checks a cycle runs: the list, or with none but a unit of its own, that unit's state.
std::vector<check> effective_checks(const watch_settings& w);

// [watch] as key/value pairs (only what differs from the defaults) followed by the checks'
// sections; and back from a file's sections, ignoring all others. A refused value or list refuses
// the whole watch with the reason, and the guard then behaves as without one.
std::vector<ini_section> watch_to_ini(const watch_settings& w);

struct watch_from_ini_result {
    watch_settings watch;
    std::string refusal;
};
watch_from_ini_result watch_from_ini(const std::vector<ini_section>& sections);

inline constexpr const char* watch_section = "watch";

// What the server is asked for the completion list of units, and the units in its answer.
inline constexpr const char* unit_list_command =
    "LC_ALL=C systemctl list-units --type=service --all --no-legend --plain";
std::vector<std::string> parse_unit_list(const std::string& out);

// What the server says of a unit when a check calls for a restart: the head of `systemctl status`
// (without its journal lines, which come next) and the last lines of the unit's journal, made
// printable, for the log and the alerts.
struct unit_evidence {
    std::vector<std::string> status_lines;
    std::vector<std::string> journal_lines;
    bool empty() const { return status_lines.empty() && journal_lines.empty(); }
    friend bool operator==(const unit_evidence&, const unit_evidence&) = default;
};

inline constexpr std::size_t evidence_status_lines = 12;
inline constexpr std::size_t evidence_journal_lines = 20;
inline constexpr std::size_t evidence_line_bytes = 200;
inline constexpr int evidence_time_limit_s = 5;

// One sh command that prints both, each bounded in time, between marker lines.
std::string unit_evidence_command(const std::string& unit);
// The lines of that command's output; blank lines are dropped, every line is printable and at
// most evidence_line_bytes, and each part keeps its last lines.
unit_evidence parse_unit_evidence(const std::string& out);

// Asks systemd whether it knows `unit` (exit status 0 when it does; its stderr says why not).
std::string unit_known_command(const std::string& unit);

}  // namespace vorn
