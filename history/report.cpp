/*
 * Turns a guard's history into month figures and an HTML page. read_month asks the reader for the
 * guards with a day summary in the month, their summed totals, and their cycles: the last one
 * before the month plus those inside it. outages_of walks those cycles into outage spans, and
 * figures_of reduces the spans to a count, a mean recovery and a longest. month_report_html then
 * lays out one table row per guard through html_escape, duration_text and uptime_percent. Times
 * are local seconds, turned into day numbers by day_of and day_start and into calendar dates
 * through std::chrono.
 */
#include "history/report.h"

#include "history/store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace vorn::history {

namespace {

// Reads the day number as days since the sys_days epoch, so the date follows from day_of alone,
// with no time-zone lookup.
std::chrono::year_month_day date_of(std::int64_t time) {
    using namespace std::chrono;
    return year_month_day{sys_days{days{day_of(time)}}};
}

// The first day of ym is turned back into a day number and then into that day's first second
// through day_start.
std::int64_t start_of(std::chrono::year_month ym) {
    using namespace std::chrono;
    const sys_days first{ym / 1};
    return day_start(first.time_since_epoch().count());
}

// When the checks of a cycle began: its end less the time they took, in whole seconds.
std::int64_t checks_began(const cycle_record& c) {
    // Negative latencies add nothing, and the sum is rounded up to whole seconds: checks of 1500
    // ms put the start 2 s before the cycle's end.
    std::int64_t ms = 0;
    for (const check_latency& check : c.checks) ms += std::max<std::int64_t>(check.ms, 0);
    return c.time - (ms + 999) / 1000;
}

}  // namespace

std::int64_t month_start(std::int64_t time) {
    const auto d = date_of(time);
    return start_of(d.year() / d.month());
}

std::int64_t next_month_start(std::int64_t time) {
    const auto d = date_of(time);
    // Adding a month to a year_month rolls the year over, so December gives January of the next
    // year.
    return start_of(d.year() / d.month() + std::chrono::months{1});
}

// Relies on format_time beginning with the year and month.
std::string month_name(std::int64_t time) { return format_time(time).substr(0, 7); }

std::vector<outage> outages_of(const std::vector<cycle_record>& cycles, std::int64_t from,
                               std::int64_t to) {
    // A first pass builds every outage over all the cycles, uncut; the second keeps those that
    // touch [from, to) and trims them to it.
    std::vector<outage> whole;
    bool open = false;
    std::int64_t began = 0;
    for (const cycle_record& c : cycles) {
        // Cycles at or after `to` are ignored, so an outage still open at that point runs until
        // `to`.
        if (c.time >= to) break;
        // A healthy cycle closes an open outage at its own end; with nothing open it changes
        // nothing.
        if (c.outcome_level == level::healthy) {
            if (open) whole.push_back({began, c.time, true});
            open = false;
        } else if (c.outcome_level == level::recovered) {
            // A recovered cycle always ends an outage. With none open, the outage starts when its
            // own checks began, so a lone cycle that brought the service back yields an outage as
            // long as its checks.
            whole.push_back({open ? began : checks_began(c), c.time, true});
            open = false;
        } else if (!open) {
            open = true;
            began = checks_began(c);
        }
    }
    // An outage still open after the last cycle ends at `to` and is marked as not over.
    if (open) whole.push_back({began, to, false});
    std::vector<outage> out;
    for (const outage& o : whole) {
        // Only what lies inside the span counts; one that ended as the span began is not in it.
        if (o.start >= to || o.end < from || (o.end == from && o.start < from)) continue;
        // Clamped to the span: with from = 1000, an outage of 900..1300 becomes 1000..1300 and
        // keeps its over flag.
        out.push_back({std::max(o.start, from), std::min(o.end, to), o.over});
    }
    return out;
}

outage_figures figures_of(const std::vector<outage>& outages) {
    outage_figures f;
    std::int64_t over = 0;
    std::int64_t total = 0;
    for (const outage& o : outages) {
        ++f.count;
        // The longest counts every outage, over or not; value_or(0) lets the first one set it.
        f.longest = std::max(f.longest.value_or(0), o.seconds());
        if (o.over) {
            ++over;
            total += o.seconds();
        }
    }
    // The mean rounds half up: 7 s over 2 finished outages gives (7 + 1) / 2 = 4 s. Outages still
    // going add to the count but not to the mean.
    if (over > 0) f.mean_recovery = (total + over / 2) / over;
    return f;
}

std::optional<month_report> read_month(
    reader& r, std::int64_t month, std::int64_t now,
    const std::function<std::string(const std::string&)>& name_of) {
    month_report report;
    report.month = month;
    report.made = now;
    // Cycles are kept only for cycle_days_kept days back from today; details_from is the start of
    // that first day, and the page's note uses it.
    report.details_from = day_start(day_of(now) - cycle_days_kept);
    const std::int64_t from = month_start(month);
    // In the current month the cycle span ends just after now, so an open outage is counted until
    // now + 1.
    const std::int64_t to = std::min(next_month_start(month), now + 1);
    const std::int64_t first_day = day_of(from);
    // Day summaries are asked for over the whole month, even when now falls within it.
    const std::int64_t last_day = day_of(next_month_start(month)) - 1;
    const auto guards = r.guards_between(first_day, last_day);
    if (!guards) return std::nullopt;
    for (const std::string& guard : *guards) {
        const auto totals = r.totals(guard, first_day, last_day);
        // The last cycle before the month shows whether an outage was already open as the month
        // began; outages_of then cuts that outage to `from`.
        auto cycles = r.cycles_before(guard, from, 1);
        const auto in_month = r.cycles(guard, from, to);
        // One failed read drops the whole report; r.error() says why.
        if (!totals || !cycles || !in_month) return std::nullopt;
        // Appended after the earlier cycle, so the list stays oldest first.
        cycles->insert(cycles->end(), in_month->begin(), in_month->end());
        guard_month g;
        g.name = name_of(guard);
        // The service shown is the one named by the month's last kept cycle; it is empty when none
        // was kept.
        g.service = in_month->empty() ? std::string() : in_month->back().service;
        g.up = totals->up;
        g.restarts = totals->restarts;
        g.outages = figures_of(outages_of(*cycles, from, to));
        report.guards.push_back(std::move(g));
    }
    return report;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Shows the largest non-zero unit and the one below it, leaving out the second when it is zero:
// 90061 s gives days 1 and hours 1, with the minute and second dropped, while 3600 s gives hours 1
// alone.
std::string duration_text(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 0);
    const std::int64_t d = seconds / 86400;
    const std::int64_t h = seconds / 3600 % 24;
    const std::int64_t m = seconds / 60 % 60;
    const std::int64_t s = seconds % 60;
    const auto part = [](std::int64_t n, const char* unit) {
        return std::to_string(n) + " " + unit;
    };
    if (d > 0) return h > 0 ? part(d, "天") + " " + part(h, "小时") : part(d, "天");
    if (h > 0) return m > 0 ? part(h, "小时") + " " + part(m, "分") : part(h, "小时");
    if (m > 0) return s > 0 ? part(m, "分") + " " + part(s, "秒") : part(m, "分");
    return part(s, "秒");
}

std::string uptime_percent(const uptime& u) {
    const std::optional<double> f = u.fraction();
    if (!f) return "—";
    // Flooring to tenths of a percent keeps any failure visible: 0.9996 becomes 999, shown as
    // 99.9%, never 100.0%.
    const double per_mille = std::floor(*f * 1000.0);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", per_mille / 10.0);
    return text;
}

std::string month_report_html(const month_report& r) {
    const std::string month = month_name(r.month);
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
        html_escape("守护月度报告 " + month) +
        "</title>\n<style>\n"
        "body{font-family:sans-serif;margin:2em;}\n"
        "table{border-collapse:collapse;width:100%;}\n"
        "th,td{border:1px solid #999;padding:0.3em 0.6em;text-align:left;}\n"
        "td.n{text-align:right;}\n"
        "p.note{font-size:smaller;}\n"
        "@page{size:A4 landscape;margin:1.5cm;}\n"
        "</style>\n</head>\n<body>\n<h1>" +
        html_escape("守护月度报告 " + month) + "</h1>\n<p>" +
        html_escape("生成于 " + format_time(r.made)) + "</p>\n";
    // Without any guard the page carries a single sentence in place of the table.
    if (r.guards.empty()) {
        out += "<p>" + html_escape("这个月没有任何守护的检查记录。") + "</p>\n";
    } else {
        out += "<table>\n<thead><tr>";
        for (const char* h :
             {"守护", "服务", "可用率", "重启次数", "故障次数", "平均恢复时间", "最长故障"}) {
            out += "<th>" + html_escape(h) + "</th>";
        }
        out += "</tr></thead>\n<tbody>\n";
        for (const guard_month& g : r.guards) {
            // Each cell escapes its text; number cells get class n, which the style sheet aligns
            // right.
            const auto cell = [&](const std::string& text, bool number) {
                out += (number ? "<td class=\"n\">" : "<td>") + html_escape(text) + "</td>";
            };
            out += "<tr>";
            cell(g.name, false);
            cell(g.service.empty() ? "—" : g.service, false);
            cell(uptime_percent(g.up), true);
            cell(std::to_string(g.restarts), true);
            cell(std::to_string(g.outages.count), true);
            cell(g.outages.mean_recovery ? duration_text(*g.outages.mean_recovery) : "—", true);
            cell(g.outages.longest ? duration_text(*g.outages.longest) : "—", true);
            out += "</tr>\n";
        }
        out += "</tbody>\n</table>\n";
    }
    std::string note =
        "可用率是检查时服务正常的次数占全部检查的比例；没有检查的时间（守护停止、程序关闭）不计。"
        "故障从发现服务未运行的那次检查算起，到服务重新运行的那次检查结束为止；"
        "平均恢复时间只计已经结束的故障。";
    // The note about kept details is added only when details_from falls after the month's start,
    // that is, when some of the month's cycles may already have been pruned.
    if (r.details_from > month_start(r.month)) {
        note += "每次检查的明细只保留 30 天：故障次数与时长从 " +
                format_time(r.details_from).substr(0, 10) + " 起计算。";
    }
    out += "<p class=\"note\">" + html_escape(note) + "</p>\n</body>\n</html>\n";
    return out;
}

}  // namespace vorn::history
