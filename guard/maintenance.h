#pragma once

// Maintenance windows as a guard's settings file keeps them, in section [maintenance]:
//   until  = 2026-12-14 18:30:00              a one-off window, from now until then
//   weekly = sat,sun 02:00 120; daily 04:00 15   weekdays, start "HH:MM", length in minutes
// Times are the desktop's local time (date_time), like every time the guard shows.

#include "guard/restart_policy.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

inline constexpr const char* maintenance_section = "maintenance";
inline constexpr const char* restart_section = "restart";

// The longest one-off window a tray entry or the command line sets: a week.
inline constexpr int longest_maintenance_minutes = 7 * 24 * 60;

struct maintenance_read {
    maintenance_windows windows;
    std::vector<std::string> refusals;  // one line per refused key or entry: "key: why"
};

// `[maintenance]` keys and values. A refused value is left out with its reason; the rest stays.
maintenance_read read_maintenance(const std::vector<std::pair<std::string, std::string>>& keys);

// The windows as `[maintenance]` keys: `until` (the latest one-off end) and `weekly`, each only
// when there is one.
std::vector<std::pair<std::string, std::string>> write_maintenance(
    const maintenance_windows& windows);

// "sat,sun 02:00 120" or "daily 04:00 15"; nullopt when it is not one.
std::optional<weekly_window> parse_weekly_window(std::string_view text);
std::string weekly_window_text(const weekly_window& w);

// A window's length as a deploy script gives it: "30m", "2h", "90" (minutes), "0" or "end" (ends
// the maintenance). Minutes, or nullopt for anything else or more than a week.
std::optional<int> parse_maintenance_length(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" back to a date_time; nullopt when it is not a valid one.
std::optional<date_time> parse_date_time(std::string_view text);

}  // namespace vorn
