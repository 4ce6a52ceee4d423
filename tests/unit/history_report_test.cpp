// The month's figures as tables of cycles, the reader's queries behind the history window and the
// report over a temporary database, and the report's HTML read back by Python's HTML parser.

#include "history/report.h"

#include "support/files.h"
#include "support/history_fixture.h"
#include "unit/alert_python_oracle.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace vorn::history;
using vorn::test::cycle_at;
using vorn::test::history_fixture;

constexpr std::int64_t day = seconds_per_day;
constexpr std::int64_t hour = 3600;
constexpr std::int64_t dec1 = 20'788 * day;  // 2026-12-01 00:00:00
constexpr std::int64_t jan1 = 20'819 * day;  // 2027-01-01 00:00:00

// A cycle of guard "g" at `time` of `l`; its checks took `check_ms` together.
cycle_record at(std::int64_t time, level l, std::int64_t check_ms = 0) {
    cycle_record c = cycle_at("g", time, l);
    c.checks = {{"is-active", check_ms}};
    return c;
}

constexpr level ok = level::healthy;
constexpr level back = level::recovered;
constexpr level down = level::failed;

TEST(HistoryReport, MonthsStartOnTheirFirstDay) {
    // format_time of both constants prints midnight, so dec1 and jan1 are whole days.
    EXPECT_EQ(format_time(dec1), "2026-12-01 00:00:00");
    EXPECT_EQ(format_time(jan1), "2027-01-01 00:00:00");
    struct case_ {
        std::string time;
        std::string start, next;
    };
    const case_ cases[] = {
        {"2026-12-14 17:00:00", "2026-12-01 00:00:00", "2027-01-01 00:00:00"},
        {"2026-12-01 00:00:00", "2026-12-01 00:00:00", "2027-01-01 00:00:00"},
        {"2024-02-29 23:59:59", "2024-02-01 00:00:00", "2024-03-01 00:00:00"},
        {"2027-01-01 00:00:00", "2027-01-01 00:00:00", "2027-02-01 00:00:00"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.time);
        // Back from text: the day number of the date plus the time of day.
        std::int64_t t = 0;
        // Scans day numbers 19000 to 20999 for the one format_time prints with the case's date;
        // every case's date lies in that span. A miss would leave t at 0, and the ASSERT_EQ below
        // would fail.
        for (std::int64_t d = 19'000; d < 21'000; ++d) {
            if (format_time(d * day).substr(0, 10) == c.time.substr(0, 10)) t = d * day;
        }
        // Offsets 11, 14 and 17 pick the hours, minutes and seconds out of "YYYY-MM-DD HH:MM:SS".
        t += std::stoll(c.time.substr(11, 2)) * hour + std::stoll(c.time.substr(14, 2)) * 60 +
             std::stoll(c.time.substr(17, 2));
        ASSERT_EQ(format_time(t), c.time);
        EXPECT_EQ(format_time(month_start(t)), c.start);
        EXPECT_EQ(format_time(next_month_start(t)), c.next);
        // month_name is the first seven characters: the year and the month.
        EXPECT_EQ(month_name(t), c.time.substr(0, 7));
    }
}

TEST(HistoryReport, OutagesRunFromTheFirstCycleThatSawTheServiceDownToTheOneAfterWhichItRan) {
    // Each case has its cycles, the span from..to, and the expected outages as start, end and
    // whether the outage ended in the span. The figures are the count, the mean of the ended
    // outages and the longest outage, in seconds.
    struct case_ {
        const char* what;
        std::vector<cycle_record> cycles;
        std::int64_t from, to;
        std::vector<outage> outages;
        outage_figures figures;
    };
    // A minute, in seconds.
    const std::int64_t m = 60;
    // In the restart case, 400 ms of checks puts the first outage's start 1 s before its cycle,
    // which gives 61 s; with the second outage's 360 s, the mean of 210.5 is expected as 211. A
    // recovered cycle with no check time makes a zero-length outage, as at dec1 + m. An outage
    // still going is cut at the span's end: it counts and can be the longest, but stays out of the
    // mean, which is empty when no outage ended.
    const case_ cases[] = {
        {"no data", {}, dec1, jan1, {}, {0, std::nullopt, std::nullopt}},
        {"all healthy",
         {at(dec1 + m, ok), at(dec1 + 2 * m, ok)},
         dec1,
         jan1,
         {},
         {0, std::nullopt, std::nullopt}},
        // Its checks took 1.5 s: the service was seen down 2 s before the cycle ended.
        {"brought back within one cycle",
         {at(dec1 + m, ok), at(dec1 + 2 * m, back, 1500), at(dec1 + 3 * m, ok)},
         dec1,
         jan1,
         {{dec1 + 2 * m - 2, dec1 + 2 * m, true}},
         {1, 2, 2}},
        {"one long outage, over after three hours",
         {at(dec1 + 5 * hour, ok), at(dec1 + 6 * hour, down), at(dec1 + 7 * hour, down),
          at(dec1 + 8 * hour, down), at(dec1 + 9 * hour, ok)},
         dec1,
         jan1,
         {{dec1 + 6 * hour, dec1 + 9 * hour, true}},
         {1, 3 * hour, 3 * hour}},
        {"a failed outage ended by a restart that worked",
         {at(dec1 + m, down, 400), at(dec1 + 2 * m, back), at(dec1 + 3 * m, down),
          at(dec1 + 9 * m, ok)},
         dec1,
         jan1,
         {{dec1 + m - 1, dec1 + 2 * m, true}, {dec1 + 3 * m, dec1 + 9 * m, true}},
         {2, (61 + 6 * m + 1) / 2, 6 * m}},
        {"still going at the end of the span: counted until then, not in the mean",
         {at(dec1 + m, back), at(dec1 + hour, down), at(dec1 + 2 * hour, down)},
         dec1,
         dec1 + 5 * hour,
         {{dec1 + m, dec1 + m, true}, {dec1 + hour, dec1 + 5 * hour, false}},
         {2, 0, 4 * hour}},
        // December's report sees the part before midnight, still going; January's the rest.
        {"over the month boundary, December",
         {at(jan1 - 2 * hour, down), at(jan1 - hour, down), at(jan1 + hour, down),
          at(jan1 + 3 * hour, ok)},
         dec1,
         jan1,
         {{jan1 - 2 * hour, jan1, false}},
         {1, std::nullopt, 2 * hour}},
        {"over the month boundary, January",
         {at(jan1 - 2 * hour, down), at(jan1 - hour, down), at(jan1 + hour, down),
          at(jan1 + 3 * hour, ok)},
         jan1,
         next_month_start(jan1),
         {{jan1, jan1 + 3 * hour, true}},
         {1, 3 * hour, 3 * hour}},
        {"over before the span began",
         {at(dec1 - 2 * hour, down), at(dec1, ok), at(dec1 + hour, ok)},
         dec1,
         jan1,
         {},
         {0, std::nullopt, std::nullopt}},
        {"cycles after the span are not looked at",
         {at(dec1 + hour, down), at(jan1 + hour, ok)},
         dec1,
         jan1,
         {{dec1 + hour, jan1, false}},
         {1, std::nullopt, jan1 - dec1 - hour}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        // outages_of sees only the cycles and the span; figures_of works from its output alone.
        const std::vector<outage> got = outages_of(c.cycles, c.from, c.to);
        EXPECT_EQ(got, c.outages);
        EXPECT_EQ(figures_of(got), c.figures);
    }
}

TEST(HistoryReport, DurationsAndUptimesAsTheReportWritesThem) {
    const std::pair<std::int64_t, const char*> durations[] = {
        {0, "0 秒"},           {45, "45 秒"},    {200, "3 分 20 秒"},    {180, "3 分"},
        {7500, "2 小时 5 分"}, {7200, "2 小时"}, {97200, "1 天 3 小时"}, {86400 * 2, "2 天"},
    };
    // Smaller units that are zero are left out, as 180 and 7200 show.
    for (const auto& [seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text);
    // No cycles gives the dash. The percentage keeps one decimal and is cut down, not rounded:
    // 1999 of 2000 is 99.95% and 9999 of 10000 is 99.99%, both written 99.9%, so only all-healthy
    // shows 100.0%.
    EXPECT_EQ(uptime_percent({0, 0}), "—");
    EXPECT_EQ(uptime_percent({2000, 1999}), "99.9%");
    EXPECT_EQ(uptime_percent({10000, 9999}), "99.9%");
    EXPECT_EQ(uptime_percent({4, 4}), "100.0%");
    // Both kinds of quote are escaped as well as <, > and &, so the text can stand in quoted
    // attribute values as well as element text.
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// The report's title, every cell of its table by row and its notes, as a browser's parser reads
// them: one line each, cells split by " | ".
std::vector<std::string> parsed(const history_fixture& f, const std::string& html) {
    // The HTML goes through a file, so the Python parser reads the exact bytes produced.
    const std::string file = f.dir.file("report.html");
    std::ofstream(file, std::ios::binary) << html;
    // meta is skipped because it has no end tag. Every other start tag must be closed by its
    // matching end tag, checked by the assert on pop and by the empty stack at the end. A cell's
    // text is the data since the last start tag, and a row becomes one line when its tr closes.
    return vorn::test::python_lines(
        "import sys\n"
        "from html.parser import HTMLParser\n"
        "class P(HTMLParser):\n"
        "    def __init__(self):\n"
        "        super().__init__(convert_charrefs=True)\n"
        "        self.tags = []; self.rows = []; self.text = ''; self.out = []\n"
        "    def handle_starttag(self, tag, attrs):\n"
        "        if tag == 'meta': return\n"
        "        self.tags.append(tag); self.text = ''\n"
        "        if tag == 'tr': self.rows.append([])\n"
        "    def handle_endtag(self, tag):\n"
        "        if tag in ('td', 'th'): self.rows[-1].append(self.text)\n"
        "        if tag == 'tr': self.out.append(' | '.join(self.rows[-1]))\n"
        "        if tag in ('title', 'h1', 'p'): self.out.append(tag + ': ' + self.text)\n"
        "        assert self.tags.pop() == tag, tag\n"
        "    def handle_data(self, data):\n"
        "        self.text += data\n"
        "p = P()\n"
        "p.feed(open(sys.argv[1], encoding='utf-8').read()); p.close()\n"
        "assert not p.tags, p.tags\n"
        "print('\\n'.join(p.out))\n",
        {file});
}

TEST(HistoryReport, TheMonthlyReportReadsBackCellForCellWithOutsideTextKeptAsText) {
    history_fixture f;
    month_report r;
    // Any time within the month selects that month.
    r.month = dec1 + 13 * day;
    r.made = dec1 + 13 * day + 17 * hour;
    // details_from lies before this month, which the check on the note relies on.
    r.details_from = dec1 - 16 * day;
    guard_month web;
    // Markup, quotes and & in a name must come back from the parser as the same text, which only
    // escaping in the HTML allows.
    web.name = "web <script>alert('x')</script> & \"co\"";
    web.service = "nginx";
    web.up = {1000, 995};
    web.restarts = 4;
    web.outages = {2, 90, 150};
    guard_month idle;
    // This guard has nothing but a name. Its empty service, default uptime and default outage
    // figures are each written as the dash, and its counts as 0.
    idle.name = "</td></tr></table>";
    r.guards = {web, idle};
    const std::vector<std::string> lines = parsed(f, month_report_html(r));
    // The seven lines are the title, the heading, the generated-at paragraph, the header row, one
    // row per guard, and the closing note.
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "title: 守护月度报告 2026-12");
    EXPECT_EQ(lines[1], "h1: 守护月度报告 2026-12");
    EXPECT_EQ(lines[2], "p: 生成于 2026-12-14 17:00:00");
    EXPECT_EQ(lines[3], "守护 | 服务 | 可用率 | 重启次数 | 故障次数 | 平均恢复时间 | 最长故障");
    // 995 of 1000 is 99.5%. The mean of 90 s and the longest of 150 s are written in minutes and
    // seconds.
    EXPECT_EQ(lines[4], web.name + " | nginx | 99.5% | 4 | 2 | 1 分 30 秒 | 2 分 30 秒");
    EXPECT_EQ(lines[5], "</td></tr></table> | — | — | 0 | 0 | — | —");
    EXPECT_EQ(lines[6].rfind("p: 可用率是", 0), 0u) << lines[6];
    // The month began within the kept details: no word of where they start.
    EXPECT_EQ(lines[6].find("只保留"), std::string::npos);

    // The month now begins before details_from, so the note must say from when the figures count.
    // With no guards, a paragraph replaces the table, which leaves 5 lines.
    r.month = jan1 - 40 * day;  // November, which the details only partly cover
    r.guards.clear();
    const std::vector<std::string> empty = parsed(f, month_report_html(r));
    ASSERT_EQ(empty.size(), 5u) << ::testing::PrintToString(empty);
    EXPECT_EQ(empty[3], "p: 这个月没有任何守护的检查记录。");
    EXPECT_NE(empty[4].find("从 2026-11-15 起计算"), std::string::npos) << empty[4];
}

TEST(HistoryReader, OutcomesTotalsGuardsAndEarlierCyclesOverARange) {
    history_fixture f;
    const std::int64_t now = dec1 + 13 * day + 10 * hour;
    f.clock->store(now);
    {
        const auto store = f.open_store();
        store->record(cycle_at("a", now - 3 * day, level::failed, "restart_failed"));
        store->record(cycle_at("a", now - 2 * hour, level::healthy, "running"));
        store->record(cycle_at("a", now - hour, level::healthy, "running"));
        cycle_record late = cycle_at("a", now - 60, level::failed, "restart_failed");
        late.outcome_text = "重启失败";
        store->record(late);
        store->record(cycle_at("a", now - 30, level::recovered, "restarted"));
        store->record(cycle_at("b", now - 20 * day, level::healthy, "running"));
        ASSERT_TRUE(store->flush());
    }
    vorn::history::reader r = f.reader();

    // The range now - day to now + 1 leaves out the cycle three days back and takes guard a's
    // other four. A cycle's own outcome_text is kept; the others show the " text" suffix that
    // cycle_at gives.
    const auto outcomes = r.outcome_counts("a", now - day, now + 1);
    ASSERT_TRUE(outcomes) << r.error();
    const std::vector<outcome_count> expected_outcomes = {
        {"restart_failed", "重启失败", level::failed, 1},
        {"restarted", "restarted text", level::recovered, 1},
        {"running", "running text", level::healthy, 2},
    };
    EXPECT_EQ(*outcomes, expected_outcomes);
    // A guard with no cycles gives an empty list, not a failure.
    EXPECT_EQ(r.outcome_counts("nobody", now - day, now + 1)->size(), 0u);

    struct before {
        std::int64_t time;
        int count;
        std::vector<std::int64_t> times;
    };
    // cycles_before takes the cycles strictly before the time, the latest `count` of them, oldest
    // first. At now - hour, the cycle at that very time is left out; one second later it is in.
    // Nothing lies before the earliest cycle, and a count of 0 asks for none.
    const before befores[] = {
        {now - hour, 1, {now - 2 * hour}},
        {now - hour + 1, 2, {now - 2 * hour, now - hour}},
        {now - 3 * day, 1, {}},
        {now + 1, 0, {}},
    };
    for (const before& b : befores) {
        SCOPED_TRACE(b.time - now);
        const auto got = r.cycles_before("a", b.time, b.count);
        ASSERT_TRUE(got) << r.error();
        std::vector<std::int64_t> times;
        for (const cycle_record& c : *got) times.push_back(c.time);
        EXPECT_EQ(times, b.times);
    }

    const std::int64_t today = day_of(now);
    // Day ranges include both ends: b's cycle 20 days back is inside 25 days but not inside 5.
    EXPECT_EQ(r.guards_between(today - 25, today), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.guards_between(today - 5, today), (std::vector<std::string>{"a"}));
    EXPECT_EQ(r.guards_between(today + 1, today + 5), (std::vector<std::string>{}));
    // Of a, today: two healthy of four, one restart (the recovered cycle's).
    EXPECT_EQ(r.totals("a", today, today), (day_totals{{4, 2}, 4}));
    // The figures are cycles, healthy, then restarts. cycle_at marks every cycle restarted, so
    // restarts equal cycles here. Three days back adds the failed cycle at now - 3 * day.
    EXPECT_EQ(r.totals("a", today - 3, today), (day_totals{{5, 2}, 5}));
    // b's only cycle is 20 days back, so these three days give zeros rather than a failure.
    EXPECT_EQ(r.totals("b", today - 3, today), (day_totals{{0, 0}, 0}));

    history_fixture missing;
    // A reader over a file never written returns empty results.
    EXPECT_FALSE(missing.reader().outcome_counts("a", 0, now));
}

TEST(HistoryReport, AMonthIsReadPerGuardWithAnOutageFromTheMonthBeforeCutAtItsStart) {
    history_fixture f;
    const std::int64_t now = jan1 + 9 * day + 12 * hour;  // 2027-01-10 12:00
    f.clock->store(now);
    {
        const auto store = f.open_store();
        // "g" is down from the evening of 31 December until 02:00 on the 1st, then restarted
        // once on the 5th and down since the 10th at 11:00.
        store->record(at(jan1 - 3 * hour, ok));
        store->record(at(jan1 - 2 * hour, down));
        store->record(at(jan1 + hour, down));
        store->record(at(jan1 + 2 * hour, ok));
        store->record(at(jan1 + 4 * day, back));
        store->record(at(jan1 + 9 * day + 11 * hour, down));
        cycle_record other = cycle_at("z", jan1 + day, level::healthy);
        other.service = "mysql";
        store->record(other);
        ASSERT_TRUE(store->flush());
    }
    vorn::history::reader r = f.reader();
    // Maps each guard id to the name the month's table shows.
    const auto names = [](const std::string& guard) { return "guard " + guard; };
    // Any time in January selects it. The current month is read only up to now, so the outage
    // still going counts only until now.
    const auto january = read_month(r, jan1 + 3 * day, now, names);
    ASSERT_TRUE(january) << r.error();
    EXPECT_EQ(month_name(january->month), "2027-01");
    // details_from is the start of the day 30 days before today.
    EXPECT_EQ(january->details_from, day_start(day_of(now) - 30));
    ASSERT_EQ(january->guards.size(), 2u);
    // Guards come in id order, g before z. Of g's three outages, the one still going stays out of
    // the mean: two hours and zero average to one hour.
    const guard_month& a = january->guards[0];
    EXPECT_EQ(a.name, "guard g");
    EXPECT_EQ(a.service, "nginx");
    // January has four cycles of g, one of them healthy. The down cycle in the first hour belongs
    // to January; the one the evening before does not.
    EXPECT_EQ(a.up, (uptime{4, 1}));
    EXPECT_EQ(a.restarts, 4);  // every cycle_at says it restarted
    // Two hours from midnight, none for the restart within its cycle, one hour still going.
    EXPECT_EQ(a.outages, (outage_figures{3, hour, hour * 2}));
    EXPECT_EQ(january->guards[1].name, "guard z");
    EXPECT_EQ(january->guards[1].service, "mysql");
    // z ran only healthy cycles, so its figures are all default.
    EXPECT_EQ(january->guards[1].outages, (outage_figures{}));

    const auto december = read_month(r, dec1, now, names);
    ASSERT_TRUE(december);
    ASSERT_EQ(december->guards.size(), 1u);
    // December sees g from its evening down cycle until midnight, cut there and still going, so
    // there is no mean; z had no December cycles.
    EXPECT_EQ(december->guards[0].outages, (outage_figures{1, std::nullopt, 2 * hour}));

    // A month with no cycles reads as a report with no guards, whereas a missing file fails.
    const auto empty = read_month(r, jan1 - 90 * day, now, names);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->guards.empty());
    history_fixture missing;
    vorn::history::reader none = missing.reader();
    EXPECT_FALSE(read_month(none, jan1, now, names));
}

}  // namespace
