#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::history {

// How a cycle went, as the history ranks it: a day shows the worst level of its cycles, and
// uptime counts the healthy ones. The order is the ranking (worse is larger).
enum class level : int {
    healthy = 0,    // the service was found running
    recovered = 1,  // it was found down and brought back
    failed = 2,     // the cycle could not tell or could not bring it back
};

// "healthy", "recovered", "failed".
const char* level_name(level l);
// The level stored as a number; anything unknown reads as failed.
level level_from_number(std::int64_t n);

struct check_latency {
    std::string name;  // "count", "restart", "is-active", ...
    std::int64_t ms = 0;
};

// One guard cycle as the history keeps it. Strings are kept byte for byte as given (any bytes
// but NUL).
struct cycle_record {
    std::int64_t time = 0;  // when it ended: local seconds, counted as if local time were UTC
    std::string guard;      // a stable id of the guard, e.g. its settings file's absolute path
    std::string service;
    std::string outcome;       // a short code ("restarted", "connection_failed", ...)
    std::string outcome_text;  // the words the window shows for it
    level outcome_level = level::healthy;
    std::string decided_by;                // the check that decided the outcome
    std::string reason;                    // why it did not succeed; empty when it did
    std::optional<std::int64_t> login_ms;  // none when no login was attempted
    std::vector<check_latency> checks;     // in the order they ran
    bool restarted = false;

    bool operator==(const cycle_record&) const = default;
};

inline bool operator==(const check_latency& a, const check_latency& b) {
    return a.name == b.name && a.ms == b.ms;
}

constexpr std::int64_t seconds_per_day = 86400;

// The day a local time falls on, as a day number (0 = 1970-01-01), and where that day starts.
constexpr std::int64_t day_of(std::int64_t time) {
    return time >= 0 ? time / seconds_per_day : -((-time + seconds_per_day - 1) / seconds_per_day);
}
constexpr std::int64_t day_start(std::int64_t day) { return day * seconds_per_day; }

// "YYYY-MM-DD HH:MM:SS" for a local time, as the log writes it.
std::string format_time(std::int64_t time);
// "YYYYMMDD-HHMMSS", for file names.
std::string format_time_compact(std::int64_t time);

// The checks as the database and the export keep them: a JSON array of [name, ms] pairs, e.g.
// [["count",12],["restart",340]]. Bytes that are not UTF-8 become U+FFFD in the names.
std::string checks_json(const std::vector<check_latency>& checks);
// And back; nullopt when the text is not such an array.
std::optional<std::vector<check_latency>> checks_from_json(const std::string& text);

}  // namespace vorn::history
