#pragma once

#include "history/cycle_record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::history {

// Cycles counted for an uptime: how many there were and how many of them were healthy. Uptime is
// the healthy fraction of the cycles that ran; time in which no cycle ran (the guard stopped,
// the program closed, the machine asleep) counts neither way, so a span without cycles has no
// uptime at all rather than 0 % or 100 %.
struct uptime {
    std::int64_t cycles = 0;
    std::int64_t healthy = 0;
    std::optional<double> fraction() const {
        if (cycles == 0) return std::nullopt;
        return static_cast<double>(healthy) / static_cast<double>(cycles);
    }
    bool operator==(const uptime&) const = default;
};

// One guard's line in the overview.
struct overview_row {
    std::string guard;
    uptime last_24h;  // cycles that ended in the 24 hours up to now
    uptime last_7d;   // today and the 6 days before, from the day summaries
    uptime last_30d;  // today and the 29 days before, from the day summaries
    std::int64_t restarts_7d = 0;
};

struct outcome_count {
    std::string outcome;
    std::string outcome_text;
    level outcome_level = level::healthy;
    std::int64_t cycles = 0;
    bool operator==(const outcome_count&) const = default;
};

// One day of one guard, for the overview's row of day cells.
struct day_cell {
    std::int64_t day = 0;     // day number (day_of); it starts at day_start(day)
    std::int64_t cycles = 0;  // 0: nothing was recorded that day, and the rest is empty
    std::int64_t healthy = 0;
    std::int64_t restarts = 0;
    // The worst outcome of the day; among equally bad ones, the latest.
    level worst = level::healthy;
    std::string worst_outcome;
    std::string worst_text;
    // Login latency in ms over the day's cycles that logged in (nearest-rank percentiles, exact
    // below 64 ms and within 1/16 above).
    std::optional<std::int64_t> login_p50, login_p95, login_max;
    std::vector<outcome_count> outcomes;  // cycles per outcome, worst first
    bool operator==(const day_cell&) const = default;
};

// A guard's day summaries added up over a span of days.
struct day_totals {
    uptime up;
    std::int64_t restarts = 0;
    bool operator==(const day_totals&) const = default;
};

// Reads the history database at `path` on the caller's thread. Each call opens a connection of
// its own, read-only, beside the writer (WAL), so it sees a damaged file replaced meanwhile. A
// call that fails gives nullopt, and error() says why; a missing file fails too.
class reader {
  public:
    explicit reader(std::string path) : path_(std::move(path)) {}

    // Every guard with a day summary in the last 90 days, by guard id.
    std::optional<std::vector<overview_row>> overview(std::int64_t now);

    // Uptime of the guard's cycles that ended in [from, to). Exact, from the cycles kept.
    std::optional<uptime> uptime_between(const std::string& guard, std::int64_t from,
                                         std::int64_t to);

    // Restarts of the guard on today and the days - 1 days before, from the day summaries.
    std::optional<std::int64_t> restarts(const std::string& guard, std::int64_t now, int days);

    // One cell per day, oldest first, from `days` - 1 days before today up to today.
    std::optional<std::vector<day_cell>> day_cells(const std::string& guard, std::int64_t now,
                                                   int days = 90);
    // The same for every guard with a day summary among those days, by guard id, in one read.
    std::optional<std::map<std::string, std::vector<day_cell>>> all_day_cells(std::int64_t now,
                                                                              int days = 90);

    // The guard's cycles that ended in [from, to), oldest first; only those whose outcome code is
    // in `outcomes` unless it is empty; at most `limit`.
    std::optional<std::vector<cycle_record>> cycles(const std::string& guard, std::int64_t from,
                                                    std::int64_t to,
                                                    const std::vector<std::string>& outcomes = {},
                                                    std::int64_t limit = 100'000);

    // The guard's last `count` cycles that ended before `time`, oldest first.
    std::optional<std::vector<cycle_record>> cycles_before(const std::string& guard,
                                                           std::int64_t time, int count = 1);

    // Cycles per outcome among the guard's cycles that ended in [from, to): worst first, then
    // the most frequent.
    std::optional<std::vector<outcome_count>> outcome_counts(const std::string& guard,
                                                             std::int64_t from, std::int64_t to);

    // Every guard with a day summary on a day of [first_day, last_day], by guard id.
    std::optional<std::vector<std::string>> guards_between(std::int64_t first_day,
                                                           std::int64_t last_day);

    // The guard's day summaries of [first_day, last_day] added up.
    std::optional<day_totals> totals(const std::string& guard, std::int64_t first_day,
                                     std::int64_t last_day);

    // The cycles of [from, to) as CSV (RFC 4180, CRLF): a header line, then one row per cycle,
    // oldest first; of one guard, or of all when `guard` is empty. The checks column holds the
    // JSON of checks_json, login_ms is empty when no login was tried, restarted is yes or no.
    std::optional<std::string> export_csv(const std::string& guard, std::int64_t from,
                                          std::int64_t to);

    const std::string& error() const { return error_; }

    // The cells of a guard without any day summary among those days.
    static std::vector<day_cell> empty_cells(std::int64_t now, int days);

  private:
    std::optional<std::map<std::string, std::vector<day_cell>>> read_day_cells(
        const std::string* guard, std::int64_t now, int days);

    std::string path_;
    std::string error_;
};

}  // namespace vorn::history
