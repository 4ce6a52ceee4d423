#pragma once

// The figures of a month of one guard's history (uptime, restarts, outages and how long they
// lasted) and the one-page report that shows them. Pure functions over values read before.

#include "history/cycle_record.h"
#include "history/reader.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::history {

// The first second of the month a local time falls in, and of the month after it.
std::int64_t month_start(std::int64_t time);
std::int64_t next_month_start(std::int64_t time);
// "2026-12".
std::string month_name(std::int64_t time);

// A span in which the service was not running, as far as the cycles saw it: from when the checks
// of the first cycle that did not find it running began (its end less the time its checks took)
// to the end of the first cycle after which it ran again (one that found it running, or one that
// brought it back). One still going when the cycles end has over = false.
struct outage {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool over = true;
    std::int64_t seconds() const { return end - start; }
    bool operator==(const outage&) const = default;
};

// The outages of `cycles` (oldest first; they may begin before `from`), cut to [from, to): one
// still going at the last cycle lasts until `to`.
std::vector<outage> outages_of(const std::vector<cycle_record>& cycles, std::int64_t from,
                               std::int64_t to);

struct outage_figures {
    std::int64_t count = 0;
    // The mean length of the outages that were over by the end of the span; none without any.
    std::optional<std::int64_t> mean_recovery;
    std::optional<std::int64_t> longest;  // of all, over or not
    bool operator==(const outage_figures&) const = default;
};
outage_figures figures_of(const std::vector<outage>& outages);

struct guard_month {
    std::string name;  // who the guard is, as the operator knows it
    std::string service;
    uptime up;  // from the day summaries
    std::int64_t restarts = 0;
    outage_figures outages;
};

struct month_report {
    std::int64_t month = 0;         // any time in the month
    std::int64_t made = 0;          // when the report was made
    std::int64_t details_from = 0;  // cycles are kept from here on; outages before it are unknown
    std::vector<guard_month> guards;
};

// The month `month` falls in, read through `r` at `now`: every guard with a day summary in it, by
// id, named by `name_of`; uptime and restarts from the day summaries, outages from the cycles
// kept, up to `now` in the current month. Nullopt when the database cannot be read (r.error()).
std::optional<month_report> read_month(
    reader& r, std::int64_t month, std::int64_t now,
    const std::function<std::string(const std::string&)>& name_of);

// Text with & < > " ' written as HTML entities.
std::string html_escape(std::string_view text);
// "0 秒", "45 秒", "3 分 20 秒", "2 小时 5 分", "1 天 3 小时".
std::string duration_text(std::int64_t seconds);
// "99.5%" (never rounded up to 100% while a cycle failed), or "—" where no cycle ran.
std::string uptime_percent(const uptime& u);

// The report as one HTML page (UTF-8) that a browser shows and prints on one page.
std::string month_report_html(const month_report& report);

}  // namespace vorn::history
