/*
 * Exercises the history store and its reader over a temporary database from history_fixture. Each
 * test sets the fixture clock, queues cycles with store::record, flushes, and then queries through
 * a reader. Results are checked against answers worked out apart from the store's code: SQL on a
 * read-only connection of the test's own, the sqlite3 command line, Python's csv module, and a
 * nearest-rank percentile. The store is mostly opened in its own scope, so it is closed before
 * reading; the pruning test instead keeps one store and moves the clock across days. Covered are
 * byte-exact round trips, schema upgrade, uptime windows, day cells, latency histograms, pruning
 * and CSV export.
 */
#include "history/database.h"
#include "history/latency_histogram.h"

#include "support/files.h"
#include "support/history_fixture.h"
#include "unit/alert_python_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <utility>

namespace {

using namespace vorn::history;
using vorn::test::cycle_at;
using vorn::test::history_fixture;

constexpr std::int64_t day = seconds_per_day;
constexpr std::int64_t hour = 3600;

// The smallest value at or below which p % of the values lie (nearest rank).
std::int64_t nearest_rank(std::vector<std::int64_t> values, int p) {
    // values is a copy, so sorting it leaves the caller's order alone. The rank is ceil(p% of the
    // count), counted from 1: for 5 values and p = 50 it is ceil(2.5) = 3, the third smallest, and
    // p = 1 gives rank 1, the smallest.
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size())));
    // The max with 1 keeps a rank of 0 from indexing before the start.
    return values[std::max<std::size_t>(rank, 1) - 1];
}

// Single-column answers of SQL run on a connection of the test's own.
std::vector<std::int64_t> numbers(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::int64_t> out;
    // Opened read-only, so checking cannot change the file under test; a failure to open or
    // prepare returns an empty vector.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s, 0));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

TEST(HistoryStore, CyclesReadBackAsRecordedWhateverBytesTheyHold) {
    history_fixture f;
    const std::int64_t now = 20'000 * day + 12 * hour;
    f.clock->store(now);
    // A guard id may be any text, here a path.
    cycle_record plain = cycle_at("/home/ops/.config/vorn-guard/conf.ini", now - 60);
    plain.outcome_text = "已重启";
    plain.checks = {{"count", 12}, {"restart", 340}, {"is-active", 8}};
    // SQL-like text in every text field must be stored as data, not run; the count of four rows
    // afterwards shows nothing was dropped.
    cycle_record injection = cycle_at("injection", now - 50, level::failed, "restart_failed");
    injection.reason = "'); DROP TABLE cycles;--";
    injection.service = "a,b\"c";
    injection.outcome_text = "\"quoted\" 'single' ;";
    injection.decided_by = "1; DELETE FROM days";
    cycle_record odd = cycle_at("guard\twith \xc3\x28 tab", now - 40, level::recovered, "brought");
    // The explicit length 27 is one more than the literal's 26 characters, so the reason also ends
    // in a NUL byte, which must survive the round trip.
    odd.reason = std::string("\xff\xfe\x01\x7f line\r\nnext %s %n ?1 \\", 27);
    // No login time, no checks and not restarted: the empty form of each such field.
    odd.login_ms.reset();
    odd.checks.clear();
    odd.restarted = false;
    // A default record with only guard and time set.
    cycle_record empty;
    empty.guard = "empty";
    empty.time = now - 30;
    empty.login_ms.reset();
    const std::vector<cycle_record> recorded = {plain, injection, odd, empty};
    {
        const auto store = f.open_store();
        for (const cycle_record& c : recorded) store->record(c);
        ASSERT_TRUE(store->flush());
    }
    for (const cycle_record& c : recorded) {
        SCOPED_TRACE(c.guard);
        // Each guard is read back on its own, so one guard's query cannot pass by returning
        // another guard's cycle.
        const auto back = f.reader().cycles(c.guard, now - day, now + 1);
        ASSERT_TRUE(back) << f.reader().error();
        ASSERT_EQ(back->size(), 1u);
        // The whole record must compare equal, every field and byte.
        EXPECT_EQ(back->front(), c);
    }
    EXPECT_EQ(numbers(f.path, "SELECT count(*) FROM cycles"), std::vector<std::int64_t>{4});
    EXPECT_EQ(numbers(f.path, "PRAGMA user_version"), std::vector<std::int64_t>{schema_version});
    // Checked with the sqlite3 command line, a reader independent of the store's code.
    EXPECT_EQ(vorn::test::command_output("sqlite3 " + vorn::test::shell_quote(f.path) +
                                         " 'PRAGMA journal_mode'"),
              "wal\n");
}

TEST(HistoryStore, AFileOfTheFirstSchemaIsBroughtUpToDateWithItsCyclesKept) {
    history_fixture f;
    const std::int64_t now = 20'000 * day + 12 * hour;
    f.clock->store(now);
    {
        const auto store = f.open_store();
        store->record(cycle_at("web", now - 120));
        store->record(cycle_at("web", now - 60, level::failed, "restart_failed"));
        ASSERT_TRUE(store->flush());
    }
    // The file as the first schema left it: its index without the level, version 1.
    ASSERT_EQ(
        vorn::test::command_output("sqlite3 " + vorn::test::shell_quote(f.path) +
                                   " 'DROP INDEX cycles_by_guard_time_level;"
                                   " CREATE INDEX cycles_by_guard_time ON cycles (guard_id, time);"
                                   " PRAGMA user_version=1;' 2>&1"),
        "");
    // A reader never changes a file: one of another schema is refused until the writer opens it.
    EXPECT_FALSE(f.reader().uptime_between("web", now - day, now));
    {
        // Opening a store brings the file up to date; the two old cycles and the new one must all
        // be there.
        const auto store = f.open_store();
        store->record(cycle_at("web", now - 30));
        ASSERT_TRUE(store->flush());
    }
    EXPECT_EQ(numbers(f.path, "PRAGMA user_version"), std::vector<std::int64_t>{schema_version});
    const auto up = f.reader().uptime_between("web", now - day, now);
    ASSERT_TRUE(up) << f.reader().error();
    // Three cycles of web within the day; the failed one at now - 60 is not healthy.
    EXPECT_EQ(*up, (uptime{3, 2}));
    const auto rows = f.reader().overview(now);
    ASSERT_TRUE(rows) << f.reader().error();
    ASSERT_EQ(rows->size(), 1u);
    // overview agrees with uptime_between on the upgraded file.
    EXPECT_EQ(rows->front().last_24h, (uptime{3, 2}));
}

TEST(HistoryStore, UptimeCountsOnlyTheCyclesThatRanNotTheGapsBetweenThem) {
    history_fixture f;
    const std::int64_t d = 20'000 * day;
    f.clock->store(d + 16 * hour);
    {
        const auto store = f.open_store();
        store->record(cycle_at("g", d + 10 * hour, level::healthy));
        store->record(cycle_at("g", d + 10 * hour + 60, level::failed, "connection_failed"));
        store->record(cycle_at("g", d + 10 * hour + 120, level::healthy));
        // Five hours without a cycle: the guard was stopped.
        store->record(cycle_at("g", d + 15 * hour, level::recovered, "brought_back"));
        store->record(cycle_at("g", d + 15 * hour + 60, level::healthy));
        store->record(cycle_at("other", d + 12 * hour, level::failed));
        ASSERT_TRUE(store->flush());
    }
    // from and to bound a half-open range: a cycle at from counts and one at to does not, as the
    // gap, recovery and zero-width cases show.
    struct range {
        const char* name;
        std::int64_t from, to;
        uptime expected;
        // fraction is healthy over cycles, and empty when no cycle ran.
        std::optional<double> fraction;
    };
    // Around the gap, g has five cycles, three of them healthy; the five hours without cycles
    // count for nothing, and "other"'s failed cycle never counts for g.
    const range ranges[] = {
        {"the first three", d + 10 * hour, d + 10 * hour + 180, {3, 2}, 2.0 / 3},
        {"only the gap", d + 10 * hour + 180, d + 15 * hour, {0, 0}, std::nullopt},
        {"around the gap", d + 9 * hour, d + 16 * hour, {5, 3}, 3.0 / 5},
        {"a recovery is not healthy", d + 15 * hour, d + 15 * hour + 60, {1, 0}, 0.0},
        {"the end is not included", d + 10 * hour, d + 10 * hour, {0, 0}, std::nullopt},
    };
    for (const range& r : ranges) {
        SCOPED_TRACE(r.name);
        const auto u = f.reader().uptime_between("g", r.from, r.to);
        ASSERT_TRUE(u) << f.reader().error();
        EXPECT_EQ(*u, r.expected);
        EXPECT_EQ(u->fraction(), r.fraction);
    }
}

// The parameter is the number of seconds after midnight of day 20000 at which now is set.
class OverviewAt : public ::testing::TestWithParam<std::int64_t> {};

// Whatever the time of day; cycles stamped later than now (the clock was put back) not counted.
INSTANTIATE_TEST_SUITE_P(HistoryStore, OverviewAt,
                         ::testing::Values(0, 11, 3 * hour + 11, 12 * hour - 1, 12 * hour,
                                           13 * hour + 17, day - 1));

TEST_P(OverviewAt, AgreesWithTheCyclesCountedOneByOne) {
    history_fixture f;
    const std::int64_t today = 20'000;
    const std::int64_t now = today * day + GetParam();
    f.clock->store(now);
    std::vector<cycle_record> recorded;
    // Thirty-six days of cycles, today and the 35 before, so the 30-day window has days to leave
    // out.
    for (std::int64_t d = today - 35; d <= today; ++d) {
        for (int i = 0; i < 8; ++i) {
            // Eight cycles a day, every three hours, each 11 s past the hour.
            const std::int64_t t = d * day + i * 3 * hour + 11;
            for (const char* guard : {"a", "b"}) {
                // k varies level and restarted from cycle to cycle, and the offset for b makes the
                // two guards differ. The level number is 2 where k is a multiple of 5, else 1 or 0
                // by whether k is a multiple of 3.
                const int k = static_cast<int>(d * 7 + i) + (guard[0] == 'b' ? 3 : 0);
                cycle_record c = cycle_at(guard, t, level_from_number(k % 5 == 0 ? 2 : k % 3 == 0));
                c.restarted = k % 4 == 0;
                recorded.push_back(c);
            }
        }
    }
    {
        const auto store = f.open_store();
        for (const cycle_record& c : recorded) store->record(c);
        ASSERT_TRUE(store->flush());
    }
    const auto rows = f.reader().overview(now);
    ASSERT_TRUE(rows) << f.reader().error();
    ASSERT_EQ(rows->size(), 2u);
    for (const overview_row& row : *rows) {
        SCOPED_TRACE(row.guard);
        overview_row expected;
        for (const cycle_record& c : recorded) {
            if (c.guard != row.guard) continue;
            const bool healthy = c.outcome_level == level::healthy;
            const auto count = [&](uptime& u) {
                ++u.cycles;
                u.healthy += healthy;
            };
            // The 24-hour window runs from just after now - day up to and including now.
            if (c.time > now - day && c.time <= now) count(expected.last_24h);
            // The 7- and 30-day windows go by calendar day, today and the 6 or 29 days before it,
            // whatever the time of day; restarts are counted over the 7 days.
            if (day_of(c.time) >= today - 6) {
                count(expected.last_7d);
                expected.restarts_7d += c.restarted;
            }
            if (day_of(c.time) >= today - 29) count(expected.last_30d);
        }
        EXPECT_EQ(row.last_24h, expected.last_24h);
        EXPECT_EQ(row.last_7d, expected.last_7d);
        EXPECT_EQ(row.last_30d, expected.last_30d);
        EXPECT_EQ(row.restarts_7d, expected.restarts_7d);
        // restarts() over 7 days must agree with the overview's figure.
        EXPECT_EQ(f.reader().restarts(row.guard, now, 7), expected.restarts_7d);
    }
}

TEST(HistoryStore, DayCellsShowTheWorstOutcomeAndTheDaysNumbers) {
    history_fixture f;
    const std::int64_t today = 20'000;
    const std::int64_t now = today * day + 20 * hour;
    f.clock->store(now);
    struct planned {
        std::int64_t day, hour;
        level l;
        const char* outcome;
        std::optional<std::int64_t> login;
    };
    const planned plan[] = {
        {today - 2, 1, level::healthy, "restarted", 5},
        {today - 2, 8, level::recovered, "brought_back", 7},
        {today - 2, 9, level::recovered, "came_back_late", 60},
        {today - 2, 10, level::healthy, "restarted", 11},
        {today - 2, 11, level::healthy, "restarted", 9},
        // today - 1: nothing ran
        {today, 1, level::failed, "connection_failed", std::nullopt},
        {today, 2, level::healthy, "restarted", 100},
        {today, 3, level::healthy, "restarted", 250},
        {today, 4, level::healthy, "restarted", 1000},
        {today, 5, level::recovered, "brought_back", 3000},
        {today, 6, level::healthy, "restarted", 12000},
        {today - 29, 0, level::healthy, "restarted", 1},
    };
    {
        const auto store = f.open_store();
        // Out of order on purpose: the latest of equally bad outcomes is by time, not arrival.
        for (auto p = std::rbegin(plan); p != std::rend(plan); ++p) {
            cycle_record c = cycle_at("g", p->day * day + p->hour * hour, p->l, p->outcome);
            // A nullopt login leaves login_ms unset, as for today's failed cycle.
            c.login_ms = p->login;
            // Only recovered cycles are marked restarted, so a day's restarts equal its recovered
            // count: 2 two days back and 1 today.
            c.restarted = p->l == level::recovered;
            store->record(c);
        }
        ASSERT_TRUE(store->flush());
    }
    const auto cells = f.reader().day_cells("g", now);
    ASSERT_TRUE(cells) << f.reader().error();
    // Always 90 cells, oldest first and ending today, days without cycles included.
    ASSERT_EQ(cells->size(), 90u);
    EXPECT_EQ(cells->front().day, today - 89);
    EXPECT_EQ(cells->back().day, today);

    struct expected_cell {
        std::int64_t day;
        level worst;
        const char* worst_outcome;
        std::int64_t cycles, healthy, restarts;
        std::vector<outcome_count> outcomes;
    };
    // Outcomes come worst level first, then by name within a level. Two days back, the two
    // recovered cycles tie for worst, and came_back_late at hour 9 wins over brought_back at hour
    // 8, though it was recorded earlier. A day without cycles reads as healthy with no outcome.
    const expected_cell expected[] = {
        {today - 2,
         level::recovered,
         "came_back_late",
         5,
         3,
         2,
         {{"brought_back", "brought_back text", level::recovered, 1},
          {"came_back_late", "came_back_late text", level::recovered, 1},
          {"restarted", "restarted text", level::healthy, 3}}},
        {today - 1, level::healthy, "", 0, 0, 0, {}},
        {today,
         level::failed,
         "connection_failed",
         6,
         4,
         1,
         {{"connection_failed", "connection_failed text", level::failed, 1},
          {"brought_back", "brought_back text", level::recovered, 1},
          {"restarted", "restarted text", level::healthy, 4}}},
        {today - 29,
         level::healthy,
         "restarted",
         1,
         1,
         0,
         {{"restarted", "restarted text", level::healthy, 1}}},
    };
    for (const expected_cell& e : expected) {
        SCOPED_TRACE(e.day - today);
        const day_cell& cell = (*cells)[static_cast<std::size_t>(e.day - (today - 89))];
        EXPECT_EQ(cell.day, e.day);
        EXPECT_EQ(cell.worst, e.worst);
        EXPECT_EQ(cell.worst_outcome, e.worst_outcome);
        // worst_text is cycle_at's default text, the outcome plus " text", and is empty on a day
        // without cycles.
        EXPECT_EQ(cell.worst_text, *e.worst_outcome ? std::string(e.worst_outcome) + " text" : "");
        EXPECT_EQ(cell.cycles, e.cycles);
        EXPECT_EQ(cell.healthy, e.healthy);
        EXPECT_EQ(cell.restarts, e.restarts);
        EXPECT_EQ(cell.outcomes, e.outcomes);
        std::vector<std::int64_t> logins;
        for (const planned& p : plan) {
            if (p.day == e.day && p.login) logins.push_back(*p.login);
        }
        // A day whose cycles carry no login time has neither percentiles nor a maximum.
        if (logins.empty()) {
            EXPECT_FALSE(cell.login_p50 || cell.login_p95 || cell.login_max);
            continue;
        }
        const std::int64_t most = *std::max_element(logins.begin(), logins.end());
        ASSERT_TRUE(cell.login_p50 && cell.login_p95 && cell.login_max);
        EXPECT_EQ(*cell.login_max, most);
        // Today's logins are 100, 250, 1000, 3000 and 12000. p50 is rank ceil(2.5) = 3, so 1000,
        // which may come back as up to 1062; p95 is rank 5, so 12000, which the maximum bounds
        // exactly.
        for (const auto& [p, got] : {std::pair{50, *cell.login_p50}, {95, *cell.login_p95}}) {
            // Exact below 64 ms, within 1/16 above, never beyond the maximum.
            const std::int64_t exact = nearest_rank(logins, p);
            EXPECT_GE(got, exact) << p;
            EXPECT_LE(got, std::min(most, exact + exact / 16)) << p;
        }
    }

    // Every guard's cells in one read are each guard's own; a guard without days has none.
    {
        const auto store = f.open_store();
        // A second guard h with a single failed cycle today.
        store->record(cycle_at("h", now, level::failed, "connection_failed"));
        ASSERT_TRUE(store->flush());
    }
    const auto all = f.reader().all_day_cells(now);
    ASSERT_TRUE(all) << f.reader().error();
    ASSERT_EQ(all->size(), 2u);
    // all_day_cells gives each guard the same cells as day_cells does one guard at a time.
    EXPECT_EQ(all->at("g"), *cells);
    EXPECT_EQ(all->at("h"), *f.reader().day_cells("h", now));
    EXPECT_EQ(all->at("h").back().worst, level::failed);
    // Two hundred days on, no guard has a cycle within the 90-day window, so the map is empty.
    EXPECT_EQ(f.reader().all_day_cells(now + 200 * day)->size(), 0u);
    // A guard unknown to the file still gets 90 empty cells ending today.
    const auto nobody = f.reader().day_cells("nobody", now);
    ASSERT_TRUE(nobody);
    ASSERT_EQ(nobody->size(), 90u);
    EXPECT_EQ(nobody->back().day, today);
    EXPECT_TRUE(std::all_of(nobody->begin(), nobody->end(),
                            [](const day_cell& c) { return c.cycles == 0; }));
}

TEST(HistoryStore, LatencyPercentilesAreExactBelow64MsAndWithinASixteenthAbove) {
    // The samples are a single zero, values under 64, values straddling 64, a wide spread, a long
    // run of 1 with one outlier that only p = 100 reaches, and a value of 2 to the 40th for large
    // numbers in the encoding.
    const std::vector<std::vector<std::int64_t>> samples = {
        {0},
        {5, 7, 9, 11, 60},
        {63, 64, 65, 66, 67, 68},
        {100, 250, 1000, 3000, 12000, 30000, 30001},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 900},
        {std::int64_t{1} << 40, 5},
    };
    for (const auto& values : samples) {
        // The last value names each sample in failure messages.
        SCOPED_TRACE(values.back());
        latency_histogram h;
        for (const std::int64_t v : values) h.add(v);
        // The decoded copy must answer every question exactly as the original does.
        const latency_histogram back = latency_histogram::decode(h.encode());
        const std::int64_t most = *std::max_element(values.begin(), values.end());
        for (const latency_histogram* one : {&std::as_const(h), &back}) {
            EXPECT_EQ(one->count(), static_cast<std::int64_t>(values.size()));
            EXPECT_EQ(one->max(), most);
            // p = 100 must give the maximum itself, since the upper bound is the maximum.
            for (const int p : {1, 50, 95, 100}) {
                const std::int64_t exact = nearest_rank(values, p);
                const std::int64_t got = one->percentile(p).value_or(-1);
                // Below 64 the answer must be exact. Above, it may be up to a sixteenth over,
                // never past the maximum: an exact 3000 allows 3000 to 3187.
                if (exact < 64) {
                    EXPECT_EQ(got, exact) << p;
                } else {
                    EXPECT_GE(got, exact) << p;
                    EXPECT_LE(got, std::min(most, exact + exact / 16)) << p;
                }
            }
        }
    }
    // A lone stray byte decodes to an empty histogram instead of failing.
    EXPECT_EQ(latency_histogram::decode("\xff").count(), 0);
}

TEST(HistoryStore, PruningKeepsThirtyDaysOfCyclesAndFourHundredOfSummaries) {
    history_fixture f;
    const std::int64_t first = 1000;
    f.clock->store(first * day + 12 * hour);
    auto options = f.options();
    options.prune_rows_per_run = 1;  // many small runs: each must pick up where the last stopped
    // Built from the path and the changed options, and held in a unique_ptr so it can be closed
    // and reopened during the test.
    auto store = std::make_unique<vorn::history::store>(f.path, options);
    const std::int64_t last_of_999 = first * day - 1;
    const std::int64_t start_of_1000 = first * day;
    // Four cycles of g end on the last second of day 999 and two start day 1000, so the cutoff
    // falls between cycles seconds apart.
    for (int i = 0; i < 4; ++i) store->record(cycle_at("g", last_of_999 - i * 60));
    store->record(cycle_at("g", start_of_1000, level::failed, "connection_failed"));
    store->record(cycle_at("h", start_of_1000 + 60));
    ASSERT_TRUE(store->flush());

    struct step {
        std::int64_t today;
        bool reopen;  // pruning at open rather than on a day change
        std::set<std::int64_t> cycles;
        std::set<std::int64_t> days;
    };
    const std::set<std::int64_t> all_cycles = {last_of_999 - 180, last_of_999 - 120,
                                               last_of_999 - 60,  last_of_999,
                                               start_of_1000,     start_of_1000 + 60};
    // Cycles are kept while their day is at most 30 days back: day 999 survives at today 1029 and
    // goes at 1030, and day 1000 goes at 1031. Day summaries last 400 days the same way: day 999
    // stays at 1399 and goes at 1400. Reopen steps check pruning at open; the others check pruning
    // on the day change the flush meets.
    const step steps[] = {
        {first + 29, false, all_cycles, {999, 1000}},
        {first + 30, false, {start_of_1000, start_of_1000 + 60}, {999, 1000}},
        {first + 31, true, {}, {999, 1000}},
        {999 + 400, false, {}, {999, 1000}},
        {999 + 401, true, {}, {1000}},
        {first + 401, false, {}, {}},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.today);
        // Five seconds after midnight of the step's day.
        f.clock->store(s.today * day + 5);
        if (s.reopen) {
            store.reset();
            store = std::make_unique<vorn::history::store>(f.path, options);
        }
        ASSERT_TRUE(store->flush());
        const auto times = numbers(f.path, "SELECT time FROM cycles");
        EXPECT_EQ(std::set<std::int64_t>(times.begin(), times.end()), s.cycles);
        const auto days = numbers(f.path, "SELECT day FROM days");
        EXPECT_EQ(std::set<std::int64_t>(days.begin(), days.end()), s.days);
        // days and day_outcomes must always hold the same days.
        const auto outcome_days = numbers(f.path, "SELECT day FROM day_outcomes");
        EXPECT_EQ(std::set<std::int64_t>(outcome_days.begin(), outcome_days.end()), s.days);
    }
    // Pruning adds no report line.
    EXPECT_TRUE(f.reports->lines().empty());
}

TEST(HistoryStore, ExportIsCsvThatPythonReadsBackFieldForField) {
    history_fixture f;
    const std::int64_t now = 19'797 * day + 10 * hour + 15 * 60 + 9;  // 2024-03-15 10:15:09
    f.clock->store(now);
    // The cycle has a comma in the guard, quotes with CR LF, a lone LF and a lone CR in the
    // reason, padding spaces in the service, a lone CR in decided_by, and non-ASCII outcome text.
    // Each must be quoted as needed or passed unchanged.
    cycle_record tricky = cycle_at("/home/a,b/conf.ini", now - 9);
    tricky.reason = "said \"no\", then\r\nleft\nagain\r";
    tricky.service = " padded ";
    tricky.decided_by = "carriage\ronly";
    tricky.outcome_text = "已重启";
    cycle_record odd = cycle_at("plain", now - 8, level::failed, "restart_failed");
    // Non-text bytes together with a quote and SQL-like text.
    odd.reason = std::string("\xff\xfe bytes \x01 and \"'); DROP TABLE cycles;--");
    odd.login_ms.reset();
    odd.restarted = false;
    {
        const auto store = f.open_store();
        store->record(tricky);
        store->record(odd);
        ASSERT_TRUE(store->flush());
    }
    // An empty guard exports every guard.
    const auto csv = f.reader().export_csv("", now - hour, now + 1);
    ASSERT_TRUE(csv) << f.reader().error();
    const std::string file = f.dir.file("export.csv");
    // Written byte for byte, so Python reads exactly what export_csv produced.
    std::ofstream(file, std::ios::binary) << *csv;
    // Each field's bytes in hex, one record per line, as Python's csv module reads the file.
    const auto rows = vorn::test::python_lines(
        "import csv, sys\n"
        "with open(sys.argv[1], newline='', encoding='latin-1') as f:\n"
        "    for row in csv.reader(f, strict=True):\n"
        "        print(' '.join(c.encode('latin-1').hex() or '-' for c in row))\n",
        {file});
    // Mirrors the script's output: each field's bytes as two lowercase hex digits, '-' for an
    // empty field, fields joined by single spaces. The script reads latin-1, which maps each byte
    // to one character, so encoding back gives the same bytes, and strict=True makes bad quoting
    // raise.
    const auto hex = [](const std::vector<std::string>& fields) {
        std::string line;
        for (const std::string& field : fields) {
            if (!line.empty()) line += ' ';
            if (field.empty()) line += '-';
            for (const unsigned char c : field) {
                const char* digits = "0123456789abcdef";
                line += digits[c >> 4];
                line += digits[c & 15];
            }
        }
        return line;
    };
    // The header comes first, then one row per cycle in time order. Times are to the second, the
    // level is written by name, an unset login is an empty field, checks are JSON pairs, and
    // restarted is yes or no; the login of 40 and the checks are cycle_at's defaults.
    const std::vector<std::string> expected = {
        hex({"time", "guard", "service", "outcome", "outcome_text", "level", "decided_by", "reason",
             "login_ms", "checks", "restarted"}),
        hex({"2024-03-15 10:15:00", tricky.guard, tricky.service, "restarted", "已重启", "healthy",
             tricky.decided_by, tricky.reason, "40", "[[\"count\",3],[\"restart\",200]]", "yes"}),
        hex({"2024-03-15 10:15:01", "plain", "nginx", "restart_failed", "restart_failed text",
             "failed", "is-active", odd.reason, "", "[[\"count\",3],[\"restart\",200]]", "no"}),
    };
    EXPECT_EQ(rows, expected);
    const auto one_guard = f.reader().export_csv("plain", now - hour, now + 1);
    ASSERT_TRUE(one_guard);
    // The header and the one row of "plain" make two lines, so the filter left out the other
    // guard.
    EXPECT_EQ(std::count(one_guard->begin(), one_guard->end(), '\n'), 2);
}

TEST(HistoryStore, ExportedCellsThatASpreadsheetWouldTakeForAFormulaStayText) {
    history_fixture f;
    const std::int64_t now = 20'000 * day;
    f.clock->store(now);
    // Each text field starts with a character a spreadsheet reads as the start of a formula: =, +,
    // -, @ or a tab.
    cycle_record c = cycle_at("=HYPERLINK(\"http://x\")", now);
    c.service = "+1+cmd|' /C calc'!A0";
    c.outcome_text = "-2";
    c.decided_by = "@SUM(A1)";
    c.reason = "\t=1";
    {
        const auto store = f.open_store();
        store->record(c);
        store->record(cycle_at("plain", now + 1));
        ASSERT_TRUE(store->flush());
    }
    const auto csv = f.reader().export_csv("", now, now + 10);
    ASSERT_TRUE(csv) << f.reader().error();
    const std::string file = f.dir.file("export.csv");
    std::ofstream(file, std::ios::binary) << *csv;
    // row[1:5] and row[6:8] are guard, service, outcome, outcome_text, decided_by and reason,
    // leaving out time and level; json.dumps shows each cell exactly.
    const auto rows = vorn::test::python_lines(
        "import csv, json, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    for row in csv.reader(f, strict=True):\n"
        "        print(json.dumps(row[1:5] + row[6:8]))\n",
        {file});
    ASSERT_EQ(rows.size(), 3u);
    // Each such cell gains a leading apostrophe and is otherwise unchanged; "restarted" starts
    // with a letter and stays as it is.
    EXPECT_EQ(rows[1],
              R"x(["'=HYPERLINK(\"http://x\")", "'+1+cmd|' /C calc'!A0", "restarted", "'-2", )x"
              R"x("'@SUM(A1)", "'\t=1"])x");
    // Ordinary text gains nothing; cycle_at's reason is empty.
    EXPECT_EQ(rows[2], R"(["plain", "nginx", "restarted", "restarted text", "is-active", ""])");
}

TEST(HistoryStore, CyclesCanBeFilteredByOutcome) {
    history_fixture f;
    const std::int64_t now = 20'000 * day;
    f.clock->store(now);
    // The last outcome is SQL-like text that must match only itself.
    const char* outcomes[] = {"restarted", "connection_failed", "restarted", "brought_back",
                              "') OR 1=1 --"};
    {
        const auto store = f.open_store();
        for (int i = 0; i < 5; ++i)
            store->record(cycle_at("g", now + i, level::healthy, outcomes[i]));
        ASSERT_TRUE(store->flush());
    }
    struct filter {
        std::vector<std::string> outcomes;
        std::vector<std::int64_t> times;
    };
    // An empty filter returns every cycle, several outcomes match any one of them, and an unknown
    // outcome matches none; results stay in time order.
    const filter filters[] = {
        {{}, {now, now + 1, now + 2, now + 3, now + 4}},
        {{"restarted"}, {now, now + 2}},
        {{"connection_failed", "brought_back"}, {now + 1, now + 3}},
        {{"') OR 1=1 --"}, {now + 4}},
        {{"unknown"}, {}},
    };
    for (const filter& fl : filters) {
        SCOPED_TRACE(fl.outcomes.size());
        const auto cycles = f.reader().cycles("g", now, now + 10, fl.outcomes);
        ASSERT_TRUE(cycles) << f.reader().error();
        std::vector<std::int64_t> times;
        for (const cycle_record& c : *cycles) times.push_back(c.time);
        EXPECT_EQ(times, fl.times);
    }
}

}  // namespace
