#include "guard/restart_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using vorn::service_health;
using vorn::cycle_end;
using vorn::date_time;
using vorn::next_step;
using kind = vorn::restart_alert_kind;

constexpr std::int64_t minutes = 60;

// A local date-time as the guard counts it: the calendar as if it were UTC.
date_time local(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
    using namespace std::chrono;
    const sys_days days{year{y} / month{mo} / day{d}};
    return std::int64_t{days.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60;
}

struct alert_at {
    date_time at;
    kind what;
    bool operator==(const alert_at&) const = default;
};

std::ostream& operator<<(std::ostream& out, const alert_at& a) {
    return out << "{" << a.at << ", " << vorn::restart_alert_title(a.what) << "}";
}

// A guard whose clock moves only by its own waits: the time a decision names, or one check
// interval when nothing is pending. The service's state is a function of the time and of how
// many restarts it has had. With `every_cycle` it is a guard without checks: each cycle
// restarts (when the rules let it) and `ends` says how the restart ended.
struct simulated_guard {
    vorn::restart_rules rules;
    vorn::maintenance_windows windows;
    std::int64_t interval = 5 * minutes;
    std::function<bool(date_time now, int restarts)> fails = [](date_time, int) { return true; };

    vorn::restart_memory memory;
    date_time now = 0;
    std::vector<date_time> restarts;
    std::vector<alert_at> alerts;
    std::vector<vorn::restart_alert> alert_values;
    std::vector<std::string> notes;
    std::string outcome;

    void take(const vorn::decision& d) {
        for (const vorn::restart_alert& a : d.alerts) {
            alerts.push_back({now, a.kind});
            alert_values.push_back(a);
        }
        notes.insert(notes.end(), d.notes.begin(), d.notes.end());
        outcome = d.outcome;
    }

    bool service_fails() const { return fails(now, static_cast<int>(restarts.size())); }

    void run_until(date_time until) {
        while (now < until) {
            const date_time before = now;
            check_once();
            if (now <= before) {
                ADD_FAILURE() << "the guard's clock stands still at " << now;
                return;
            }
        }
    }

    void check_once() {
        const vorn::decision d = vorn::decide_after_check(
            memory, service_fails() ? service_health::failed : service_health::healthy, now, rules,
            windows);
        take(d);
        act(d);
    }

    void act(const vorn::decision& d) {
        switch (d.step) {
            case next_step::check_on_schedule:
                now += interval;
                break;
            case next_step::check_at:
                ASSERT_GT(d.at, now);
                now = d.at;
                break;
            case next_step::restart_now: {
                ASSERT_EQ(d.at, now);
                restarts.push_back(now);
                const vorn::decision after = vorn::after_restart(memory, "已重启", now, rules);
                ASSERT_EQ(after.step, next_step::check_at);
                now = after.at;
                break;
            }
        }
    }

    void operator_restart() { act(vorn::operator_restart(memory, now)); }
};

const auto never_back = [](date_time, int) { return true; };

struct scenario {
    const char* what;
    std::int64_t interval;
    std::function<bool(date_time, int)> fails;
    date_time until;
    std::vector<date_time> restarts;
    std::vector<alert_at> alerts;
};

void run(const std::vector<scenario>& scenarios, const vorn::restart_rules& rules = {},
         const vorn::maintenance_windows& windows = {}) {
    for (const scenario& s : scenarios) {
        simulated_guard g;
        g.rules = rules;
        g.windows = windows;
        g.interval = s.interval;
        g.fails = s.fails;
        g.run_until(s.until);
        EXPECT_EQ(g.restarts, s.restarts) << s.what;
        EXPECT_EQ(g.alerts, s.alerts) << s.what;
    }
}

// Defaults: a failure is confirmed 30 s later and restarted at once; each restart is judged by
// the check 30 s after it; the waits before the next restart are 1 and 2 min.
TEST(RestartPolicy, ConfirmedFailuresRestartWithinTheBudgetThenStop) {
    run({
        {"never comes back: three restarts, one escalation, reminders every 60 min",
         5 * minutes,
         never_back,
         8000,
         {30, 120, 270},
         {{60, kind::failure},
          {300, kind::escalated},
          {300 + 3600, kind::reminder},
          {300 + 7200, kind::reminder}}},
        {"reminders wait for the first check at least 60 min after the last alarm",
         7 * minutes,
         never_back,
         8000,
         {30, 120, 270},
         // 8 intervals after the escalation are 3360 s: too early.
         {{60, kind::failure},
          {300, kind::escalated},
          {300 + 9 * 420, kind::reminder},
          {300 + 18 * 420, kind::reminder}}},
        {"comes back after two failed restarts: the third brings it back, a notice",
         5 * minutes,
         [](date_time, int restarts) { return restarts < 3; },
         3000,
         {30, 120, 270},
         {{60, kind::failure}, {300, kind::recovered}}},
        {"a blip: no restart, no alert",
         5 * minutes,
         [](date_time now, int) { return now < 10; },
         3000,
         {},
         {}},
    });
}

TEST(RestartPolicy, StoppedGuardSaysSoAndCarriesTheEvidence) {
    simulated_guard g;
    g.run_until(300);
    EXPECT_EQ(g.outcome, "");
    g.check_once();  // the third restart's look
    EXPECT_EQ(g.outcome, "已停止重启");
    ASSERT_EQ(g.alert_values.size(), 2u);
    const vorn::restart_alert& escalated = g.alert_values.back();
    EXPECT_EQ(escalated.kind, kind::escalated);
    EXPECT_EQ(escalated.severity, vorn::alert_severity::alarm);
    EXPECT_EQ(vorn::restart_alert_title(escalated.kind), "需要人工处理");
    ASSERT_EQ(escalated.evidence.size(), 3u);
    const date_time made[] = {30, 120, 270};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(escalated.evidence[i].at, made[i]);
        EXPECT_TRUE(escalated.evidence[i].look_failed);
        EXPECT_FALSE(escalated.evidence[i].by_operator);
        EXPECT_EQ(escalated.evidence[i].report, "已重启");
    }
    g.run_until(3000);
    EXPECT_EQ(g.outcome, "已停止重启");
    EXPECT_EQ(g.restarts.size(), 3u);
}

TEST(RestartPolicy, RecoveryIsANoticeAndEverythingElseAnAlarm) {
    const struct {
        kind what;
        vorn::alert_severity severity;
    } rows[] = {
        {kind::recovered, vorn::alert_severity::notice},
        {kind::failure, vorn::alert_severity::alarm},
        {kind::escalated, vorn::alert_severity::alarm},
        {kind::reminder, vorn::alert_severity::alarm},
        {kind::flapping, vorn::alert_severity::alarm},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(vorn::severity_of(r.what), r.severity) << vorn::restart_alert_title(r.what);
    }
    simulated_guard g;
    g.fails = [](date_time, int restarts) { return restarts < 1; };
    g.run_until(100);
    ASSERT_EQ(g.alert_values.size(), 1u);
    EXPECT_EQ(g.alert_values[0].kind, kind::recovered);
    EXPECT_EQ(g.alert_values[0].severity, vorn::alert_severity::notice);
}

TEST(RestartPolicy, BlipIsLoggedOnly) {
    simulated_guard g;
    g.fails = [](date_time now, int) { return now < 10; };
    g.run_until(2000);
    EXPECT_TRUE(g.restarts.empty());
    EXPECT_TRUE(g.alerts.empty());
    // The look that passed is the blip; the healthy checks after it are not.
    EXPECT_EQ(std::count_if(g.notes.begin(), g.notes.end(),
                            [](const std::string& n) { return n.find("blip") != n.npos; }),
              1)
        << ::testing::PrintToString(g.notes);
}

// The service comes back after two failed restarts, is healthy from 300 s (checks every 5 min)
// and fails for good from `fails_again`. Ten minutes healthy reset the counters: the check at
// 900 s is the first to see them.
TEST(RestartPolicy, CountersStartOverAfterTenMinutesHealthy) {
    const auto comes_back_then_fails_from = [](date_time fails_again) {
        return [fails_again](date_time now, int restarts) {
            return restarts < 3 || now >= fails_again;
        };
    };
    run({
        {"fails again at 900 s: healthy 300 s only, one restart left",
         5 * minutes,
         comes_back_then_fails_from(900),
         2000,
         {30, 120, 270, 930},
         {{60, kind::failure}, {300, kind::recovered}, {960, kind::escalated}}},
        {"fails again just after 900 s: healthy 600 s, the whole budget again",
         5 * minutes,
         comes_back_then_fails_from(901),
         3000,
         // 1200 fails, 1230 confirmed: restarts with 1, 2 min between again.
         {30, 120, 270, 1230, 1320, 1470},
         {{60, kind::failure},
          {300, kind::recovered},
          {1260, kind::failure},
          {1500, kind::escalated}}},
    });
}

// The window slides: a failed restart made exactly 30 min after the first no longer counts the
// first one. With a budget of 2, a look 60 s after each restart and a 29 min wait, the second
// restart falls exactly 30 min after the first; a look of 59 s puts it 1 s inside.
TEST(RestartPolicy, BudgetWindowDropsARestartExactlyOneWindowOld) {
    const struct {
        int grace_seconds;
        date_time second_restart;
        bool stopped;
    } rows[] = {
        {60, 30 + 30 * minutes, false},
        {59, 30 + 30 * minutes - 1, true},
    };
    for (const auto& r : rows) {
        simulated_guard g;
        g.rules.max_restarts = 2;
        g.rules.grace_seconds = r.grace_seconds;
        g.rules.first_backoff_minutes = 29;
        g.rules.backoff_cap_minutes = 60;
        g.run_until(r.second_restart + r.grace_seconds + 1);
        ASSERT_EQ(g.restarts, (std::vector<date_time>{30, r.second_restart}));
        EXPECT_EQ(g.memory.stopped, r.stopped) << r.grace_seconds;
        EXPECT_EQ(g.outcome == "已停止重启", r.stopped) << r.grace_seconds;
    }
}

// The wait before the next restart doubles after each failed one, up to the cap.
TEST(RestartPolicy, BackoffDoublesUpToItsCap) {
    simulated_guard g;
    g.rules.max_restarts = 6;
    g.rules.restart_window_minutes = 600;
    g.rules.first_backoff_minutes = 3;
    g.rules.backoff_cap_minutes = 10;
    g.run_until(6000);
    // Each restart is looked at 30 s later; then 3, 6, 10, 10 min until the next.
    const std::vector<date_time> expected = {30,        60 + 180,   270 + 360,
                                             660 + 600, 1290 + 600, 1920 + 600};
    EXPECT_EQ(g.restarts, expected);
    EXPECT_TRUE(g.memory.stopped);
}

// Stopped at 300 s (never comes back); healthy from 1000 s, the first healthy check at 1200 s;
// failing for good from `fails_again`. 60 min healthy re-arm at the check at 4800 s.
TEST(RestartPolicy, StoppedGuardRearmsAfterAnHourHealthy) {
    const auto back_between = [](date_time fails_again) {
        return [fails_again](date_time now, int) { return now < 1000 || now >= fails_again; };
    };
    run({
        {"fails again at the check that would have re-armed: still stopped",
         5 * minutes,
         back_between(4800),
         8000,
         {30, 120, 270},
         {{60, kind::failure},
          {300, kind::escalated},
          {1200, kind::recovered},
          // Reminders run from the last alarm (the escalation), and only while it fails.
          {4800, kind::reminder}}},
        {"fails after the re-arming check: restarts again, with the whole budget",
         5 * minutes,
         back_between(4801),
         6000,
         {30, 120, 270, 5130, 5220, 5370},
         {{60, kind::failure},
          {300, kind::escalated},
          {1200, kind::recovered},
          {5160, kind::failure},
          {5400, kind::escalated}}},
    });
}

TEST(RestartPolicy, CheckNowOrStartRearmsAtOnce) {
    const struct {
        const char* what;
        std::function<void(vorn::restart_memory&)> press;
        date_time first_restart;  // after the press at 450 s
    } rows[] = {
        // The failure was seen before: check-now restarts at once.
        {"check-now", vorn::operator_check_now, 450},
        // Start begins afresh: the failure is confirmed first.
        {"Start", vorn::operator_start, 480},
    };
    for (const auto& r : rows) {
        simulated_guard g;
        g.run_until(450);
        ASSERT_TRUE(g.memory.stopped);
        g.now = 450;
        r.press(g.memory);
        g.check_once();
        g.run_until(g.now + 1);
        ASSERT_EQ(g.restarts.size(), 4u) << r.what;
        EXPECT_EQ(g.restarts[3], r.first_restart) << r.what;
        EXPECT_FALSE(g.memory.stopped) << r.what;
        EXPECT_EQ(g.outcome, "") << r.what;
    }
    // Check-now on a guard that is not stopped leaves its backoff alone.
    simulated_guard g;
    g.run_until(61);  // one failed restart, the next not before 120 s
    const date_time held = g.memory.next_restart_at;
    vorn::operator_check_now(g.memory);
    EXPECT_EQ(g.memory.next_restart_at, held);
    EXPECT_EQ(g.memory.counted_restarts.size(), 1u);
}

TEST(RestartPolicy, OperatorRestartIsNeverHeldButRecorded) {
    simulated_guard g;
    g.run_until(600);
    ASSERT_TRUE(g.memory.stopped);
    const std::size_t alerts_before = g.alerts.size();
    g.operator_restart();  // at 600, the look at 630 still fails
    EXPECT_EQ(g.restarts, (std::vector<date_time>{30, 120, 270, 600}));
    g.check_once();
    ASSERT_FALSE(g.memory.attempts.empty());
    EXPECT_EQ(g.memory.attempts.back().at, 600);
    EXPECT_TRUE(g.memory.attempts.back().by_operator);
    EXPECT_TRUE(g.memory.attempts.back().look_failed);
    EXPECT_EQ(g.alerts.size(), alerts_before);  // escalated once already
    g.run_until(3000);
    EXPECT_EQ(g.restarts.size(), 4u);  // the guard itself still does not restart

    // While a backoff runs, the operator's restart goes ahead too; one that works is a notice.
    simulated_guard h;
    h.fails = [](date_time, int restarts) { return restarts < 2; };
    h.run_until(61);
    ASSERT_EQ(h.now, 120);  // the guard waits for its next restart
    h.now = 90;             // and the operator presses meanwhile
    h.operator_restart();
    EXPECT_EQ(h.restarts, (std::vector<date_time>{30, 90}));
    h.check_once();
    EXPECT_EQ(h.alerts, (std::vector<alert_at>{{60, kind::failure}, {120, kind::recovered}}));
}

// A service that dies every 10 min and comes back with each restart.
TEST(RestartPolicy, FlappingAlertsOnceUntilStable) {
    const auto dies_every_10_min_until = [](date_time settles) {
        return [settles](date_time now, int restarts) {
            const date_time deaths = std::min(now, settles) / 600 + 1;
            return restarts < deaths;
        };
    };
    // Deaths every 10 min until `settles`, then again every 10 min from `again`.
    const auto settles_then_again = [](date_time settles, date_time again) {
        return [=](date_time now, int restarts) {
            const date_time deaths = now < again ? std::min(now, settles) / 600 + 1
                                                 : (settles / 600 + 1) + (now - again) / 600 + 1;
            return restarts < deaths;
        };
    };
    run({
        // Verdicts F F H | H F F H | H F: the fourth change, at 1320 s, is flapping.
        {"keeps flapping: the first two recoveries, then one flapping alert",
         5 * minutes,
         dies_every_10_min_until(100000),
         4000,
         {30, 690, 1350, 2010, 2670, 3030, 3690},
         {{60, kind::recovered}, {720, kind::recovered}, {1320, kind::flapping}}},
        // Settled from 2040 s, checked every 5 min: the check at 5040 s is the tenth without a
        // change, which ends flapping; the next flapping is said again.
        {"stable for 10 checks, then flapping again: a second flapping alert",
         5 * minutes,
         settles_then_again(1900, 5100),
         7000,
         {30, 690, 1350, 2010, 5370, 5730, 6390},
         {{60, kind::recovered},
          {720, kind::recovered},
          {1320, kind::flapping},
          {5400, kind::recovered},
          {5760, kind::flapping}}},
        {"a change at the tenth check: still flapping, nothing more said",
         5 * minutes,
         settles_then_again(1900, 5000),
         7000,
         {30, 690, 1350, 2010, 5070, 5730, 6390},
         {{60, kind::recovered}, {720, kind::recovered}, {1320, kind::flapping}}},
        // The fifth restart does not help (its look at 2700 s fails); the sixth does.
        {"while it flaps, a failed restart is not an alert of its own",
         5 * minutes,
         [](date_time now, int restarts) { return restarts < now / 600 + 1 || restarts == 5; },
         4000,
         {30, 690, 1350, 2010, 2670, 2760, 3720},
         {{60, kind::recovered}, {720, kind::recovered}, {1320, kind::flapping}}},
    });
}

TEST(RestartPolicy, FlappingCountsChangesAtTheLastChecks) {
    const auto states = [](const char* text) {
        std::vector<bool> s;
        for (const char* c = text; *c; ++c) s.push_back(*c == 'F');
        return s;
    };
    const struct {
        const char* verdicts;  // oldest first
        bool flapping;
    } rows[] = {
        {"", false},
        {"HFHF", false},          // 3 changes
        {"HFHFH", true},          // 4
        {"HFHFHHHHHHHH", false},  // the first change was 11 checks back
        {"HFHFHHHHHHH", true},    // ... 10 checks back
        {"FFFFFFFFFFHFHFH", true},
        {"HHHHHHHHHHHHHHHHHHH", false},
    };
    const vorn::restart_rules rules;
    for (const auto& r : rows) {
        EXPECT_EQ(vorn::flapping(states(r.verdicts), rules), r.flapping) << r.verdicts;
    }
}

// A one-off window from 0 to 60 min.
TEST(RestartPolicy, MaintenanceHoldsRestartsAndAlertsUntilItEnds) {
    vorn::maintenance_windows hour;
    hour.once.push_back({0, 60 * minutes});
    run(
        {
            {"a failure inside the window is restarted the moment it ends",
             5 * minutes,
             [](date_time now, int restarts) { return now >= 600 && restarts < 1; },
             5000,
             {3600},
             {{3630, kind::recovered}}},
            {"a failure that passes inside the window is never restarted",
             5 * minutes,
             [](date_time now, int) { return now >= 600 && now < 1000; },
             5000,
             {},
             {}},
        },
        {}, hour);

    // The window begins after the first restart: its look falls inside. The failure alarm it
    // calls for is said when the window ends, and the guard goes on from there.
    vorn::maintenance_windows later;
    later.once.push_back({60, 1000});
    run({{"a window that ends during a failure",
          5 * minutes,
          never_back,
          3000,
          {30, 1000, 1150},
          {{1000, kind::failure}, {1180, kind::escalated}}}},
        {}, later);
}

TEST(RestartPolicy, WeekdaysFollowTheCalendar) {
    using namespace std::chrono;
    for (sys_days d = sys_days{1969y / December / 20}; d < sys_days{2031y / January / 10};
         d += days{1}) {
        const date_time t = std::int64_t{d.time_since_epoch().count()} * 86400;
        const int monday_first = static_cast<int>(weekday{d}.iso_encoding()) - 1;
        ASSERT_EQ(vorn::weekday_of(t), monday_first) << t;
        ASSERT_EQ(vorn::weekday_of(t + 86399), monday_first) << t;
    }
}

TEST(RestartPolicy, MaintenanceWindowsCoverTheirTimesOnly) {
    vorn::maintenance_windows w;
    // Sundays 23:00 for two hours; Wednesdays and Fridays 02:30 for 30 min.
    w.weekly.push_back({1u << 6, 23 * 60, 120});
    w.weekly.push_back({(1u << 2) | (1u << 4), 150, 30});
    w.once.push_back({local(2024, 3, 12, 10), local(2024, 3, 12, 11)});
    const struct {
        date_time at;
        bool in;
        date_time ends;
    } rows[] = {
        {local(2024, 3, 3, 22, 59), false, 0},  // Sunday
        {local(2024, 3, 3, 23, 0), true, local(2024, 3, 4, 1, 0)},
        {local(2024, 3, 4, 0, 59), true, local(2024, 3, 4, 1, 0)},  // past midnight, Monday
        {local(2024, 3, 4, 1, 0), false, 0},
        {local(2024, 3, 2, 23, 30), false, 0},  // Saturday
        {local(2024, 3, 5, 0, 30), false, 0},   // Monday's night is not Sunday's
        {local(2024, 3, 6, 2, 30), true, local(2024, 3, 6, 3, 0)},  // Wednesday
        {local(2024, 3, 6, 3, 0), false, 0},
        {local(2024, 3, 7, 2, 45), false, 0},                       // Thursday
        {local(2024, 3, 8, 2, 59), true, local(2024, 3, 8, 3, 0)},  // Friday
        {local(2024, 3, 12, 9, 59), false, 0},
        {local(2024, 3, 12, 10, 0), true, local(2024, 3, 12, 11)},
        {local(2024, 3, 12, 11, 0), false, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(vorn::in_maintenance(w, r.at), r.in) << vorn::format_date_time(r.at);
        EXPECT_EQ(vorn::maintenance_end(w, r.at).value_or(0), r.ends)
            << vorn::format_date_time(r.at);
    }
    // Windows that touch or overlap end together.
    vorn::maintenance_windows chained;
    chained.once.push_back({local(2024, 3, 3, 21, 0), local(2024, 3, 3, 23, 0)});
    chained.weekly = w.weekly;
    chained.once.push_back({local(2024, 3, 4, 0, 30), local(2024, 3, 4, 4, 0)});
    EXPECT_EQ(vorn::maintenance_end(chained, local(2024, 3, 3, 21, 30)), local(2024, 3, 4, 4, 0));
    // A window for every hour of the week still has an answer.
    vorn::maintenance_windows always;
    always.weekly.push_back({0x7f, 0, 24 * 60});
    EXPECT_GT(vorn::maintenance_end(always, local(2024, 3, 3)).value_or(0), local(2024, 3, 3));
}

// A guard without checks restarts at every cycle; only restarts that end in failure count.
TEST(RestartPolicy, GuardWithoutChecksCountsOnlyFailedRestarts) {
    struct cycle {
        date_time at;
        vorn::routine_plan plan;
        cycle_end end;        // for restarting cycles
        bool healthy = true;  // for check-only cycles
    };
    using plan = vorn::routine_plan;
    const struct {
        const char* what;
        std::vector<cycle> cycles;
        std::vector<alert_at> alerts;
        bool stopped;
        std::vector<date_time> evidence = {};  // of the escalated alert
    } scenarios[] = {
        {"routine restarts never stop",
         {{0, plan::restart, cycle_end::restarted},
          {300, plan::restart, cycle_end::restarted},
          {600, plan::restart, cycle_end::restarted},
          {900, plan::restart, cycle_end::restarted},
          {1200, plan::restart, cycle_end::restarted}},
         {},
         false},
        {"failed restarts count, not the cycles that learnt nothing",
         {{0, plan::restart, cycle_end::restart_failed},
          {300, plan::restart, cycle_end::connection_failed},
          {600, plan::restart, cycle_end::not_running_after_restart},
          {900, plan::restart, cycle_end::no_answer},
          {1000, plan::restart, cycle_end::restarted},
          {1200, plan::restart, cycle_end::restart_failed},
          {1500, plan::check_only, {}, false},
          {1800, plan::check_only, {}, true},
          {2100, plan::check_only, {}, false}},
         {{0, kind::failure},
          {1000, kind::recovered},
          {1200, kind::escalated},
          {1800, kind::recovered},
          {2100, kind::flapping}},  // F F H F F H F: the fourth change
         true,
         // A routine restart that worked is no evidence.
         {0, 600, 1200}},
        {"the backoff turns cycles that fall inside it into checks",
         {{0, plan::restart, cycle_end::restart_failed},  // next restart from 60 s
          {59, plan::check_only, {}, false},
          {60, plan::restart, cycle_end::restart_failed},  // then from 180 s
          {179, plan::check_only, {}, false},
          {180, plan::restart, cycle_end::restarted},
          {240, plan::restart, cycle_end::restarted}},
         {{0, kind::failure}, {180, kind::recovered}},
         false},
    };
    for (const auto& s : scenarios) {
        vorn::restart_memory memory;
        memory.restarts_every_cycle = true;
        const vorn::restart_rules rules;
        std::vector<alert_at> alerts;
        for (const cycle& c : s.cycles) {
            ASSERT_EQ(vorn::plan_routine_cycle(memory, c.at, rules), c.plan)
                << s.what << ", at " << c.at;
            const vorn::decision d =
                c.plan == plan::restart
                    ? vorn::after_routine_cycle(memory, c.end, "r", c.at, rules)
                    : vorn::decide_after_check(
                          memory, c.healthy ? service_health::healthy : service_health::failed, c.at,
                          rules);
            // A guard without checks is never asked to look again or restart in between.
            EXPECT_EQ(d.step, next_step::check_on_schedule) << s.what << ", at " << c.at;
            for (const auto& a : d.alerts) {
                alerts.push_back({c.at, a.kind});
                if (a.kind != kind::escalated) continue;
                std::vector<date_time> evidence;
                for (const auto& attempt : a.evidence) evidence.push_back(attempt.at);
                EXPECT_EQ(evidence, s.evidence) << s.what;
            }
        }
        EXPECT_EQ(alerts, s.alerts) << s.what;
        EXPECT_EQ(memory.stopped, s.stopped) << s.what;
    }
}

TEST(RestartPolicy, GuardWithoutChecksHoldsRestartsInMaintenanceButNotTheOperators) {
    vorn::maintenance_windows w;
    w.once.push_back({100, 200});
    vorn::restart_memory memory;
    memory.restarts_every_cycle = true;
    const vorn::restart_rules rules;
    EXPECT_EQ(vorn::plan_routine_cycle(memory, 99, rules, w), vorn::routine_plan::restart);
    EXPECT_EQ(vorn::plan_routine_cycle(memory, 100, rules, w), vorn::routine_plan::check_only);
    EXPECT_EQ(vorn::plan_routine_cycle(memory, 200, rules, w), vorn::routine_plan::restart);
    vorn::operator_restart(memory, 150);
    EXPECT_EQ(vorn::plan_routine_cycle(memory, 150, rules, w), vorn::routine_plan::restart);
    vorn::after_routine_cycle(memory, cycle_end::restart_failed, "重启失败", 150, rules, w);
    ASSERT_EQ(memory.attempts.size(), 1u);
    EXPECT_TRUE(memory.attempts[0].by_operator);
    EXPECT_EQ(memory.counted_restarts, (std::vector<date_time>{150}));
}

TEST(RestartRules, WriteThenReadGivesTheSameValues) {
    vorn::restart_rules changed;
    changed.confirm_wait_seconds = 45;
    changed.grace_seconds = 0;
    changed.max_restarts = 5;
    changed.restart_window_minutes = 90;
    changed.first_backoff_minutes = 2;
    changed.backoff_cap_minutes = 20;
    changed.reminder_minutes = 0;
    changed.reset_after_healthy_minutes = 15;
    changed.rearm_after_healthy_minutes = 120;
    changed.flap_changes = 6;
    changed.flap_cycles = 12;
    changed.stable_cycles = 8;
    const auto written = vorn::write_restart_rules(changed);
    ASSERT_EQ(written.size(), 12u);
    EXPECT_EQ(written[0], (std::pair<std::string, std::string>{"confirm_wait_seconds", "45"}));
    const vorn::restart_rules_read read = vorn::read_restart_rules(written);
    EXPECT_TRUE(read.refusals.empty()) << ::testing::PrintToString(read.refusals);
    EXPECT_EQ(vorn::write_restart_rules(read.rules), written);
    EXPECT_EQ(vorn::write_restart_rules(vorn::read_restart_rules({}).rules),
              vorn::write_restart_rules(vorn::restart_rules{}));
}

TEST(RestartRules, RefusedValuesKeepTheirDefaultsAndSayWhy) {
    const vorn::restart_rules defaults;
    const struct {
        std::vector<std::pair<std::string, std::string>> keys;
        const char* refusal;  // empty: accepted
        int max_restarts;
        int first_backoff_minutes;
        int backoff_cap_minutes;
    } rows[] = {
        {{{"max_restarts", "7"}}, "", 7, 1, 15},
        {{{"max_restarts", "100"}}, "", 100, 1, 15},
        {{{"max_restarts", "101"}}, "max_restarts: 101 is outside 1..100", 3, 1, 15},
        {{{"max_restarts", "0"}}, "max_restarts: 0 is outside 1..100", 3, 1, 15},
        {{{"max_restarts", "-1"}}, "max_restarts: \"-1\" is not a whole number", 3, 1, 15},
        {{{"max_restarts", "+2"}}, "max_restarts: \"+2\" is not a whole number", 3, 1, 15},
        {{{"max_restarts", "2 "}}, "max_restarts: \"2 \" is not a whole number", 3, 1, 15},
        {{{"max_restarts", ""}}, "max_restarts: \"\" is not a whole number", 3, 1, 15},
        {{{"max_restarts", "3 min"}}, "max_restarts: \"3 min\" is not a whole number", 3, 1, 15},
        {{{"max_restarts", "99999999999999999999"}},
         "max_restarts: 99999999999999999999 is outside 1..100",
         3,
         1,
         15},
        {{{"budget", "5"}}, "budget: unknown key", 3, 1, 15},
        {{{"first_backoff_minutes", "20"}},
         "backoff_cap_minutes: 15 is less than first_backoff_minutes 20; both keep their defaults",
         3,
         1,
         15},
        {{{"first_backoff_minutes", "20"}, {"backoff_cap_minutes", "30"}}, "", 3, 20, 30},
        {{{"first_backoff_minutes", "5"}, {"backoff_cap_minutes", "5"}}, "", 3, 5, 5},
    };
    for (const auto& r : rows) {
        const vorn::restart_rules_read read = vorn::read_restart_rules(r.keys);
        const std::string what = ::testing::PrintToString(r.keys);
        if (*r.refusal) {
            EXPECT_EQ(read.refusals, std::vector<std::string>{r.refusal}) << what;
        } else {
            EXPECT_TRUE(read.refusals.empty()) << what << ::testing::PrintToString(read.refusals);
        }
        EXPECT_EQ(read.rules.max_restarts, r.max_restarts) << what;
        EXPECT_EQ(read.rules.first_backoff_minutes, r.first_backoff_minutes) << what;
        EXPECT_EQ(read.rules.backoff_cap_minutes, r.backoff_cap_minutes) << what;
        EXPECT_EQ(read.rules.grace_seconds, defaults.grace_seconds) << what;
    }
    // More flap changes than checks to count them in could never be met.
    const auto flaps = vorn::read_restart_rules({{"flap_changes", "11"}, {"flap_cycles", "10"}});
    ASSERT_EQ(flaps.refusals.size(), 1u);
    EXPECT_EQ(flaps.rules.flap_changes, defaults.flap_changes);
    EXPECT_EQ(flaps.rules.flap_cycles, defaults.flap_cycles);
}

}  // namespace
