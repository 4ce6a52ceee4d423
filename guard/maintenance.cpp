/*
 * Reads and writes the [maintenance] keys of a guard's settings file: one-off windows as an until
 * date and time, and weekly windows as DAYS HH:MM MINUTES entries separated by ';'. Small helpers
 * trim blanks and tabs, split on one character and read bounded non-negative integers. The parsers
 * build on these helpers and return nullopt instead of a partial result. read_maintenance keeps
 * every valid entry and records one refusal per bad one, so one typo does not discard the rest.
 * write_maintenance turns the windows back into keys in the same text forms.
 */
#include "guard/maintenance.h"

#include <array>
#include <charconv>
#include <chrono>

namespace vorn {
namespace {

// Index i is bit i of a weekdays mask, from mon as bit 0 to sun as bit 6, so all seven days set is
// 0x7f, which both directions treat as daily.
constexpr std::array<const char*, 7> day_names = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Allowing at most nine characters keeps any value inside int, so from_chars cannot overflow here.
// The whole text must be consumed, so "12a" and "" are refused. A leading '-', which from_chars
// accepts, gives a negative value such as -5, which the last test refuses.
std::optional<int> whole(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int value = 0;
    const auto [ptr, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc{} || ptr != s.data() + s.size() || value < 0) return std::nullopt;
    return value;
}

// Each part is trimmed and empty parts are kept: "a,,b" gives "a", "", "b", and "" gives one empty
// part, so callers decide whether empties matter.
std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(by);
        parts.push_back(trimmed(s.substr(0, at)));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// An empty name, as from "mon,,tue" or a trailing comma, matches no day and refuses the whole
// text. A repeat such as "mon,mon" is accepted and sets its bit once.
std::optional<unsigned> weekdays_of(std::string_view text) {
    if (text == "daily") return 0x7fu;
    unsigned days = 0;
    for (std::string_view name : split(text, ',')) {
        bool known = false;
        for (std::size_t i = 0; i < day_names.size(); ++i) {
            if (name == day_names[i]) {
                days |= 1u << i;
                known = true;
            }
        }
        if (!known) return std::nullopt;
    }
    return days;
}

// Zero-pads a single digit, so 4 becomes "04"; values of 10 and above are unchanged.
std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// Splitting on single spaces and dropping empty parts lets runs of spaces separate the three
// words. Tabs are only trimmed from the ends of each part, so a tab alone does not separate two
// words.
std::optional<weekly_window> parse_weekly_window(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::string_view w : split(trimmed(text), ' ')) {
        if (!w.empty()) words.push_back(w);
    }
    if (words.size() != 3) return std::nullopt;
    const std::optional<unsigned> days = weekdays_of(words[0]);
    const std::string_view clock = words[1];
    // The clock must be exactly "HH:MM", so "2:00" is refused. Example: "sat,sun 02:00 120" gives
    // weekdays 0x60 (bits 5 and 6), start minute 2*60+0 = 120 and length 120.
    if (!days || clock.size() != 5 || clock[2] != ':') return std::nullopt;
    const std::optional<int> hour = whole(clock.substr(0, 2));
    const std::optional<int> minute = whole(clock.substr(3, 2));
    const std::optional<int> length = whole(words[2]);
    if (!hour || !minute || !length || *hour > 23 || *minute > 59 || *length < 1 ||
        *length > longest_maintenance_minutes) {
        return std::nullopt;
    }
    return weekly_window{*days, *hour * 60 + *minute, *length};
}

std::string weekly_window_text(const weekly_window& w) {
    std::string days;
    // The daily test looks only at the low seven bits, and the loop stops at sun, so higher bits
    // never show in the text.
    if ((w.weekdays & 0x7fu) == 0x7fu) {
        days = "daily";
    } else {
        for (std::size_t i = 0; i < day_names.size(); ++i) {
            if ((w.weekdays >> i & 1u) == 0) continue;
            if (!days.empty()) days += ',';
            days += day_names[i];
        }
    }
    // A start minute of 245 prints as "04:05".
    return days + ' ' + two_digits(w.start_minute / 60) + ':' + two_digits(w.start_minute % 60) +
           ' ' + std::to_string(w.length_minutes);
}

// With a unit suffix the limit is divided first, so n * unit cannot pass a week: "2h" gives 120,
// while "169h" is above 10080/60 = 168 and refused. "0" gives 0, like "end", and a bare "h" leaves
// an empty number and is refused.
std::optional<int> parse_maintenance_length(std::string_view text) {
    if (text == "end") return 0;
    int unit = 1;
    if (!text.empty() && (text.back() == 'm' || text.back() == 'h')) {
        unit = text.back() == 'h' ? 60 : 1;
        text.remove_suffix(1);
    }
    const std::optional<int> n = whole(text);
    if (!n || *n > longest_maintenance_minutes / unit) return std::nullopt;
    return *n * unit;
}

std::optional<date_time> parse_date_time(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS"
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto y = whole(text.substr(0, 4)), mo = whole(text.substr(5, 2)),
               d = whole(text.substr(8, 2)), h = whole(text.substr(11, 2)),
               mi = whole(text.substr(14, 2)), s = whole(text.substr(17, 2));
    // Year, month and day are checked together by year_month_day::ok below, so 2026-02-30 is
    // refused.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    if (!date.ok()) return std::nullopt;
    // Days from 1970-01-01 times 86400, plus the clock time, with no time-zone shift: "1970-01-02
    // 00:00:10" gives 86410.
    return (sys_days{date}.time_since_epoch().count() * 86400LL) + *h * 3600LL + *mi * 60LL + *s;
}

// Later keys add to earlier ones, so two until lines give two one-off windows. An empty until is
// skipped without a refusal.
maintenance_read read_maintenance(const std::vector<std::pair<std::string, std::string>>& keys) {
    maintenance_read read;
    for (const auto& [key, value] : keys) {
        if (key == "until") {
            if (value.empty()) continue;
            const std::optional<date_time> until = parse_date_time(value);
            if (!until) {
                read.refusals.push_back("until: \"" + value +
                                        "\" is not a date and time YYYY-MM-DD HH:MM:SS");
                continue;
            }
            read.windows.once.push_back({0, *until});
        } else if (key == "weekly") {
            for (std::string_view entry : split(value, ';')) {
                // Empty entries, as from "a;;b" or a trailing ';', are skipped instead of refused.
                if (entry.empty()) continue;
                if (const std::optional<weekly_window> w = parse_weekly_window(entry)) {
                    read.windows.weekly.push_back(*w);
                } else {
                    read.refusals.push_back("weekly: \"" + std::string(entry) +
                                            "\" is not DAYS HH:MM MINUTES (days: mon..sun, "
                                            "comma-separated, or daily)");
                }
            }
        } else {
            read.refusals.push_back(key + ": unknown key");
        }
    }
    return read;
}

std::vector<std::pair<std::string, std::string>> write_maintenance(
    const maintenance_windows& windows) {
    std::vector<std::pair<std::string, std::string>> keys;
    // Only the latest end among the one-off windows is written, because one until key holds one
    // time.
    std::optional<date_time> until;
    for (const one_off_window& w : windows.once) {
        if (!until || w.end > *until) until = w.end;
    }
    if (until) keys.emplace_back("until", format_date_time(*until));
    std::string weekly;
    for (const weekly_window& w : windows.weekly) {
        // Entries are joined with "; ", and split on ';' reads them back after trimming.
        if (!weekly.empty()) weekly += "; ";
        weekly += weekly_window_text(w);
    }
    if (!weekly.empty()) keys.emplace_back("weekly", weekly);
    return keys;
}

}  // namespace vorn
