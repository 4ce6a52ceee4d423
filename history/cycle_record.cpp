/*
 * Turns stored cycle fields into text and back: level names and numbers, local times written
 * through a civil date, and the checks list as a JSON array of [name, ms] pairs. civil_of splits a
 * time into its day and the seconds into that day, so both time formats share one conversion.
 */
#include "history/cycle_record.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

namespace vorn::history {

namespace {

struct civil {
    int year;
    unsigned month, day;
    std::int64_t hour, minute, second;
};

// day_of rounds down for negative times too, so rest is always 0..86399; e.g. -1 gives day -1 and
// rest 86399, which is 23:59:59 on 1969-12-31.
civil civil_of(std::int64_t time) {
    using namespace std::chrono;
    const std::int64_t day = day_of(time);
    const std::int64_t rest = time - day_start(day);
    const year_month_day date{sys_days{days{day}}};
    return {int(date.year()), unsigned(date.month()), unsigned(date.day()),
            rest / 3600,      rest / 60 % 60,         rest % 60};
}

}  // namespace

const char* level_name(level l) {
    switch (l) {
        case level::healthy:
            return "healthy";
        case level::recovered:
            return "recovered";
        // failed breaks out to the return after the switch, which also covers any value outside
        // the three named ones.
        case level::failed:
            break;
    }
    return "failed";
}

level level_from_number(std::int64_t n) {
    if (n == 0) return level::healthy;
    if (n == 1) return level::recovered;
    return level::failed;
}

std::string format_time(std::int64_t time) {
    const civil c = civil_of(time);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", c.year, c.month, c.day,
                  static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                  static_cast<long long>(c.second));
    return text;
}

std::string format_time_compact(std::int64_t time) {
    const civil c = civil_of(time);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02lld%02lld%02lld", c.year, c.month, c.day,
                  static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                  static_cast<long long>(c.second));
    return text;
}

std::string checks_json(const std::vector<check_latency>& checks) {
    nlohmann::json array = nlohmann::json::array();
    for (const check_latency& c : checks) array.push_back({c.name, c.ms});
    // replace writes U+FFFD for bytes that are not UTF-8 instead of throwing; indent -1 keeps the
    // array on one line.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<check_latency>> checks_from_json(const std::string& text) {
    // With exceptions off, bad text parses to a discarded value that is_array rejects; a single
    // malformed pair also rejects the whole array.
    const nlohmann::json array = nlohmann::json::parse(text, nullptr, false);
    if (!array.is_array()) return std::nullopt;
    std::vector<check_latency> checks;
    for (const nlohmann::json& pair : array) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
            !pair[1].is_number_integer()) {
            return std::nullopt;
        }
        checks.push_back({pair[0].get<std::string>(), pair[1].get<std::int64_t>()});
    }
    return checks;
}

}  // namespace vorn::history
