#pragma once

#include "guard/date_time.h"
#include "guard/cycle_end.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// When a guard restarts its service, and when it stops trying. Every function here is pure: it
// reads the rules, the clock value it is given and the memory, updates the memory and says what
// to do next. Nothing sleeps; the caller waits for the times a decision names.
//
// Times are date_time values (local wall-clock seconds); durations in the rules are in the unit
// their name says, as they are stored in the guard's settings file.
struct restart_rules {
    int confirm_wait_seconds = 30;  // a failed check is looked at again after this wait
    int grace_seconds = 30;         // a restart is judged by a check this long after it
    int max_restarts = 3;           // failed restarts allowed within the window below
    int restart_window_minutes = 30;
    int first_backoff_minutes = 1;         // the wait before the next restart; doubles after each
    int backoff_cap_minutes = 15;          // failed restart, up to this
    int reminder_minutes = 60;             // reminders while restarts are stopped; 0: none
    int reset_after_healthy_minutes = 10;  // healthy this long: the restart counters start over
    int rearm_after_healthy_minutes = 60;  // healthy this long: stopped restarts start again
    int flap_changes = 4;                  // this many changes of state ...
    int flap_cycles = 10;                  // ... within this many checks is flapping
    int stable_cycles = 10;                // checks without a change that end flapping
};

enum class service_health { healthy, failed };

// One restart the guard or the operator made, kept as evidence for the escalated alert.
struct counted_restart {
    date_time at = 0;
    bool by_operator = false;
    std::string report;        // what the restart said, in the caller's words (outcome, reason)
    bool look_failed = false;  // the check after it still failed
};

// What the rules remember between checks of one guard run.
struct restart_memory {
    // A guard without checks restarts at every cycle: only its failed restarts count.
    bool restarts_every_cycle = false;

    std::optional<bool> last_failed;  // the last check's verdict; nullopt before the first
    bool confirming = false;          // the last failure waits for its second look
    std::optional<date_time> healthy_since;

    std::optional<date_time> restart_pending;  // a restart whose look has not come in yet
    bool operator_pending = false;             // the next or pending restart is the operator's
    std::string pending_report;

    std::vector<date_time> counted_restarts;  // failed restarts, by when they were made
    int failed_in_a_row = 0;                  // since the counters last started over
    date_time next_restart_at = 0;            // no restart before this
    std::vector<counted_restart> attempts;    // the last few, oldest first

    bool stopped = false;  // the budget is spent: checks go on, restarts do not
    bool escalation_sent = false;
    std::optional<date_time> last_alarm_at;

    bool alarmed = false;           // an alarm went out since the service was last healthy
    bool failed_restart = false;    // a restart failed since the service was last healthy
    bool fixed_unreported = false;  // a restart brought the service back; not said yet

    std::vector<bool> states;  // the last checks' verdicts (true: failed), oldest first
    bool flapping = false;
    bool flapping_reported = false;
    int stable_checks = 0;  // checks in a row without a change
};

enum class next_step {
    check_on_schedule,  // nothing pending: the next check at the guard's own interval
    check_at,           // check again at `at` (second look, grace, backoff, end of a window)
    restart_now,        // restart now, then report it with after_restart
};

enum class restart_alert_kind {
    failure,    // the guard's restart did not bring the service back
    escalated,  // restarts stopped: someone has to look
    reminder,   // restarts are still stopped and the service still fails
    recovered,  // the service is healthy again (after a restart, or by itself)
    flapping,   // the service keeps changing state
};

enum class alert_severity { notice, alarm };

struct restart_alert {
    restart_alert_kind kind = restart_alert_kind::failure;
    alert_severity severity = alert_severity::alarm;
    std::vector<counted_restart> evidence;  // the last attempts, for escalated and reminder
};

struct decision {
    next_step step = next_step::check_on_schedule;
    date_time at = 0;  // when, for check_at and restart_now
    std::vector<restart_alert> alerts;
    std::string outcome;             // "已停止重启" while restarts are stopped, else empty
    std::vector<std::string> notes;  // lines for the log
};

// A weekly maintenance window: on each chosen weekday from `start_minute` after local midnight,
// for `length_minutes` (it may run past midnight). Weekday bit 0 is Monday, bit 6 Sunday.
struct weekly_window {
    unsigned weekdays = 0;
    int start_minute = 0;
    int length_minutes = 0;
};

// A one-off maintenance window [start, end).
struct one_off_window {
    date_time start = 0;
    date_time end = 0;
};

struct maintenance_windows {
    std::vector<one_off_window> once;
    std::vector<weekly_window> weekly;
};

// Monday 0 .. Sunday 6 of a local date-time.
int weekday_of(date_time t);

// When the maintenance that covers `now` ends (windows that overlap or touch count as one), or
// nullopt outside every window.
std::optional<date_time> maintenance_end(const maintenance_windows& windows, date_time now);

// Whether `now` lies in a maintenance window.
bool in_maintenance(const maintenance_windows& windows, date_time now);

// Whether the verdicts `states` (true: failed, oldest first) changed at least flap_changes times
// at their last flap_cycles checks (a change at a check: it differs from the check before).
bool flapping(const std::vector<bool>& states, const restart_rules& rules);

// A check's verdict at `now`. A first failure is looked at again after confirm_wait_seconds; a
// failure that repeats is confirmed and restarted at once, unless the backoff holds the restart
// (check again when it ends) or the budget is spent (no restart, checks go on). After a restart
// the check is its look: a failure counts against the budget. In maintenance nothing is
// restarted or alerted; a failure is looked at again when the window ends, and what is still due
// then is said then. For a guard that restarts every cycle only health, alerts and re-arming
// are decided here.
decision decide_after_check(restart_memory& memory, service_health verdict, date_time now,
                            const restart_rules& rules, const maintenance_windows& windows = {});

// The guard (or the operator) restarted at `now`; `report` says how, for the evidence. The
// restart is judged by the check grace_seconds later.
decision after_restart(restart_memory& memory, const std::string& report, date_time now,
                       const restart_rules& rules);

// The operator's own restart (立即重启): never held by the budget, the backoff or maintenance;
// it is recorded and judged like any other.
decision operator_restart(restart_memory& memory, date_time now);

// The operator pressed check-now: a guard whose restarts stopped starts again at once.
void operator_check_now(restart_memory& memory);

// The operator pressed Start: everything starts over.
void operator_start(restart_memory& memory);

// For a guard that restarts every cycle: whether the cycle due at `now` restarts, or only
// checks (restarts stopped, a backoff running, or maintenance). A check-only cycle reports
// through decide_after_check.
enum class routine_plan { restart, check_only };
routine_plan plan_routine_cycle(const restart_memory& memory, date_time now,
                                const restart_rules& rules,
                                const maintenance_windows& windows = {});

// For a guard that restarts every cycle: how its restarting cycle ended. A restart that failed
// (重启失败, 重启后未运行) counts against the budget; one that ended 已重启 counts as healthy; a
// cycle that never learnt the outcome (no connection, no answer) changes nothing.
decision after_routine_cycle(restart_memory& memory, cycle_end end, const std::string& report,
                             date_time now, const restart_rules& rules,
                             const maintenance_windows& windows = {});

alert_severity severity_of(restart_alert_kind kind);

// The alert's headline (UTF-8): "需要人工处理" for escalated, ...
std::string restart_alert_title(restart_alert_kind kind);

// The rules as `[restart]` keys and values, in a fixed order.
std::vector<std::pair<std::string, std::string>> write_restart_rules(const restart_rules& rules);

struct restart_rules_read {
    restart_rules rules;                // defaults where a value was refused or missing
    std::vector<std::string> refusals;  // one line per refused key: "key: why"
};

// Reads `[restart]` keys and values. A value that is not a whole number in the key's range, an
// unknown key, or values that contradict each other are refused with a reason, and the default
// stays for them.
restart_rules_read read_restart_rules(const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace vorn
