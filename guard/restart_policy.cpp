#include "guard/restart_policy.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace vorn {

namespace {

constexpr std::int64_t minute = 60;
constexpr std::int64_t day = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The wait before the restart that follows the k-th failed one in a row (k >= 1).
std::int64_t backoff_seconds(int k, const restart_rules& rules) {
    const std::int64_t cap = std::int64_t{rules.backoff_cap_minutes} * minute;
    std::int64_t wait =
        std::min<std::int64_t>(std::int64_t{rules.first_backoff_minutes} * minute, cap);
    for (int i = 1; i < k && wait < cap; ++i) wait = std::min(wait * 2, cap);
    return wait;
}

void clear_counters(restart_memory& m) {
    m.counted_restarts.clear();
    m.failed_in_a_row = 0;
    m.next_restart_at = 0;
    m.attempts.clear();
}

void rearm(restart_memory& m) {
    m.stopped = false;
    m.escalation_sent = false;
    clear_counters(m);
}

void record_attempt(restart_memory& m, counted_restart attempt, const restart_rules& rules) {
    m.attempts.push_back(std::move(attempt));
    const std::size_t keep = static_cast<std::size_t>(std::max(rules.max_restarts, 1));
    if (m.attempts.size() > keep) m.attempts.erase(m.attempts.begin(), m.attempts.end() - keep);
}

// A restart made at `made` failed, as learnt at `now`.
void count_failed_restart(restart_memory& m, date_time made, date_time now,
                          const restart_rules& rules, decision& d) {
    // The window slides: a restart made exactly one window before this one no longer counts.
    const std::int64_t window = std::int64_t{rules.restart_window_minutes} * minute;
    std::erase_if(m.counted_restarts, [&](date_time at) { return made - at >= window; });
    m.counted_restarts.push_back(made);
    ++m.failed_in_a_row;
    m.failed_restart = true;
    m.next_restart_at = now + backoff_seconds(m.failed_in_a_row, rules);
    if (!m.stopped && static_cast<int>(m.counted_restarts.size()) >= rules.max_restarts) {
        m.stopped = true;
        m.escalation_sent = false;
        d.notes.push_back("restart budget spent: " + std::to_string(m.counted_restarts.size()) +
                          " failed restarts within " +
                          std::to_string(rules.restart_window_minutes) +
                          " min; restarts stop, checks go on");
    }
}

// One more verdict in the history the flapping rule looks at.
void note_state(restart_memory& m, bool failed, const restart_rules& rules) {
    const bool changed = !m.states.empty() && m.states.back() != failed;
    m.states.push_back(failed);
    const std::size_t keep = static_cast<std::size_t>(std::max(rules.flap_cycles, 0)) + 1;
    if (m.states.size() > keep) m.states.erase(m.states.begin(), m.states.end() - keep);
    m.stable_checks = changed ? 0 : m.stable_checks + 1;
    if (m.flapping) {
        if (m.stable_checks >= rules.stable_cycles) {
            m.flapping = false;
            m.flapping_reported = false;
        }
    } else if (changed && flapping(m.states, rules)) {
        m.flapping = true;
    }
}

// How long the service has been healthy, and what that time earns.
void note_health(restart_memory& m, bool failed, date_time now, const restart_rules& rules,
                 decision& d) {
    if (failed) {
        m.healthy_since.reset();
        return;
    }
    m.failed_restart = false;
    // A clock set back would otherwise hold the healthy time at zero until it caught up.
    if (!m.healthy_since || *m.healthy_since > now) m.healthy_since = now;
    const std::int64_t healthy_for = now - *m.healthy_since;
    if (m.stopped) {
        if (healthy_for >= std::int64_t{rules.rearm_after_healthy_minutes} * minute) {
            rearm(m);
            d.notes.push_back("healthy for " + std::to_string(rules.rearm_after_healthy_minutes) +
                              " min: restarts start again");
        }
    } else if (healthy_for >= std::int64_t{rules.reset_after_healthy_minutes} * minute &&
               (!m.counted_restarts.empty() || m.failed_in_a_row > 0)) {
        clear_counters(m);
        d.notes.push_back("healthy for " + std::to_string(rules.reset_after_healthy_minutes) +
                          " min: restart counters start over");
    }
}

// The alerts the memory says are due and not yet said. Nothing is said in maintenance; what is
// still due when it ends is said at the first decision after it.
void say_due(restart_memory& m, decision& d, bool failed, date_time now, const restart_rules& rules,
             bool quiet) {
    if (quiet) return;
    const auto push = [&](restart_alert_kind kind, std::vector<counted_restart> evidence = {}) {
        d.alerts.push_back({kind, severity_of(kind), std::move(evidence)});
    };
    const auto alarm = [&](restart_alert_kind kind, std::vector<counted_restart> evidence = {}) {
        push(kind, std::move(evidence));
        m.alarmed = true;
        m.last_alarm_at = now;
    };
    if (m.flapping && !m.flapping_reported) {
        push(restart_alert_kind::flapping);
        m.flapping_reported = true;
    }
    // While it flaps, each change is not worth an alert of its own; the budget still is.
    if (m.stopped && !m.escalation_sent) {
        alarm(restart_alert_kind::escalated, m.attempts);
        m.escalation_sent = true;
    } else if (m.stopped && failed && rules.reminder_minutes > 0 && m.last_alarm_at &&
               now - *m.last_alarm_at >= std::int64_t{rules.reminder_minutes} * minute) {
        alarm(restart_alert_kind::reminder, m.attempts);
    } else if (!m.stopped && failed && m.failed_restart && !m.alarmed && !m.flapping) {
        alarm(restart_alert_kind::failure);
    }
    if (!failed && (m.alarmed || m.fixed_unreported)) {
        if (!m.flapping) push(restart_alert_kind::recovered);
        m.alarmed = false;
        m.fixed_unreported = false;
    }
}

void finish(const restart_memory& m, decision& d) {
    if (m.stopped) d.outcome = "已停止重启";
}

std::optional<date_time> covering_end(const maintenance_windows& windows, date_time t) {
    std::optional<date_time> end;
    const auto take = [&end](date_time e) {
        if (!end || e > *end) end = e;
    };
    for (const one_off_window& w : windows.once) {
        if (w.start <= t && t < w.end) take(w.end);
    }
    const std::int64_t today = floor_div(t, day);
    for (const weekly_window& w : windows.weekly) {
        const std::int64_t length = std::int64_t{w.length_minutes} * minute;
        // A window that began on an earlier day may still run.
        const std::int64_t days_back = floor_div(w.start_minute * minute + length - 1, day);
        for (std::int64_t back = 0; back <= days_back; ++back) {
            const std::int64_t start_day = today - back;
            if ((w.weekdays >> weekday_of(start_day * day) & 1u) == 0) continue;
            const date_time start = start_day * day + std::int64_t{w.start_minute} * minute;
            if (start <= t && t < start + length) take(start + length);
        }
    }
    return end;
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct rule_key {
    const char* key;
    int restart_rules::*field;
    int min;
    int max;
};

constexpr rule_key rule_keys[] = {
    {"confirm_wait_seconds", &restart_rules::confirm_wait_seconds, 0, 3600},
    {"grace_seconds", &restart_rules::grace_seconds, 0, 3600},
    {"max_restarts", &restart_rules::max_restarts, 1, 100},
    {"restart_window_minutes", &restart_rules::restart_window_minutes, 1, 10080},
    {"first_backoff_minutes", &restart_rules::first_backoff_minutes, 0, 1440},
    {"backoff_cap_minutes", &restart_rules::backoff_cap_minutes, 0, 1440},
    {"reminder_minutes", &restart_rules::reminder_minutes, 0, 10080},
    {"reset_after_healthy_minutes", &restart_rules::reset_after_healthy_minutes, 1, 10080},
    {"rearm_after_healthy_minutes", &restart_rules::rearm_after_healthy_minutes, 1, 10080},
    {"flap_changes", &restart_rules::flap_changes, 1, 1000},
    {"flap_cycles", &restart_rules::flap_cycles, 1, 1000},
    {"stable_cycles", &restart_rules::stable_cycles, 1, 1000},
};

}  // namespace

int weekday_of(date_time t) {
    // 1970-01-01 was a Thursday.
    const std::int64_t days = floor_div(t, day);
    return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

std::optional<date_time> maintenance_end(const maintenance_windows& windows, date_time now) {
    std::optional<date_time> end = covering_end(windows, now);
    // Windows that overlap or touch are one maintenance; a bound keeps windows that cover every
    // hour of the week from chaining for ever.
    for (int i = 0; end && i < 64; ++i) {
        const std::optional<date_time> further = covering_end(windows, *end);
        if (!further || *further <= *end) break;
        end = further;
    }
    return end;
}

bool in_maintenance(const maintenance_windows& windows, date_time now) {
    return covering_end(windows, now).has_value();
}

bool flapping(const std::vector<bool>& states, const restart_rules& rules) {
    if (rules.flap_cycles <= 0) return false;
    const std::size_t look =
        std::min(states.size(), static_cast<std::size_t>(rules.flap_cycles) + 1);
    int changes = 0;
    for (std::size_t i = states.size() - look + 1; i < states.size(); ++i) {
        if (states[i] != states[i - 1]) ++changes;
    }
    return changes >= rules.flap_changes;
}

decision decide_after_check(restart_memory& m, service_health verdict, date_time now,
                            const restart_rules& rules, const maintenance_windows& windows) {
    decision d;
    const bool failed = verdict == service_health::failed;
    const std::optional<date_time> window_end = maintenance_end(windows, now);
    const bool was_failed = m.last_failed == true;
    const bool was_confirming = m.confirming;
    m.confirming = false;
    m.last_failed = failed;
    note_state(m, failed, rules);

    if (m.restart_pending) {
        record_attempt(m, {*m.restart_pending, m.operator_pending, m.pending_report, failed},
                       rules);
        if (failed) {
            count_failed_restart(m, *m.restart_pending, now, rules, d);
        } else {
            m.fixed_unreported = true;
        }
        m.restart_pending.reset();
        m.operator_pending = false;
        m.pending_report.clear();
    } else if (!failed && was_confirming) {
        d.notes.push_back("blip: the check failed once and passed when looked at again");
    }
    note_health(m, failed, now, rules, d);

    if (failed && !m.stopped && !m.restarts_every_cycle) {
        if (window_end) {
            // What is still wrong when the window ends is handled then, not a cycle later.
            d.step = next_step::check_at;
            d.at = *window_end;
            d.notes.push_back("in maintenance until " + format_date_time(*window_end) +
                              ": no restart");
        } else if (!was_failed) {
            m.confirming = true;
            d.step = next_step::check_at;
            d.at = now + rules.confirm_wait_seconds;
        } else if (now < m.next_restart_at) {
            d.step = next_step::check_at;
            d.at = m.next_restart_at;
        } else {
            d.step = next_step::restart_now;
            d.at = now;
        }
    }
    say_due(m, d, failed, now, rules, window_end.has_value());
    finish(m, d);
    return d;
}

decision after_restart(restart_memory& m, const std::string& report, date_time now,
                       const restart_rules& rules) {
    decision d;
    m.restart_pending = now;
    m.pending_report = report;
    m.confirming = false;
    d.step = next_step::check_at;
    d.at = now + rules.grace_seconds;
    finish(m, d);
    return d;
}

decision operator_restart(restart_memory& m, date_time now) {
    decision d;
    m.operator_pending = true;
    d.step = next_step::restart_now;
    d.at = now;
    if (m.stopped)
        d.notes.push_back("the operator restarts while the guard's restarts are stopped");
    finish(m, d);
    return d;
}

void operator_check_now(restart_memory& m) {
    if (m.stopped) rearm(m);
}

void operator_start(restart_memory& m) {
    restart_memory fresh;
    fresh.restarts_every_cycle = m.restarts_every_cycle;
    m = std::move(fresh);
}

routine_plan plan_routine_cycle(const restart_memory& m, date_time now,
                                const restart_rules& /*rules*/,
                                const maintenance_windows& windows) {
    if (m.operator_pending) return routine_plan::restart;
    if (m.stopped || now < m.next_restart_at || in_maintenance(windows, now)) {
        return routine_plan::check_only;
    }
    return routine_plan::restart;
}

decision after_routine_cycle(restart_memory& m, cycle_end end, const std::string& report,
                             date_time now, const restart_rules& rules,
                             const maintenance_windows& windows) {
    decision d;
    const bool by_operator = m.operator_pending;
    m.operator_pending = false;
    bool failed = false;
    switch (end) {
        case cycle_end::restarted:
            break;
        case cycle_end::not_running_after_restart:
        case cycle_end::restart_failed:
            failed = true;
            break;
        case cycle_end::connection_failed:
        case cycle_end::poll_timed_out:
        case cycle_end::no_answer:
        case cycle_end::no_service:
        // With checks that found nothing critical, no restart was made.
        case cycle_end::healthy:
        case cycle_end::check_warning:
        case cycle_end::check_failed:
            // The cycle never learnt how the service is: nothing to count either way.
            finish(m, d);
            return d;
    }
    m.confirming = false;
    m.last_failed = failed;
    note_state(m, failed, rules);
    // Routine restarts that worked would push the failed ones out of the evidence.
    if (failed || by_operator) record_attempt(m, {now, by_operator, report, failed}, rules);
    if (failed) {
        count_failed_restart(m, now, now, rules, d);
    } else if (m.failed_restart) {
        m.fixed_unreported = true;
    }
    note_health(m, failed, now, rules, d);
    say_due(m, d, failed, now, rules, in_maintenance(windows, now));
    finish(m, d);
    return d;
}

alert_severity severity_of(restart_alert_kind kind) {
    return kind == restart_alert_kind::recovered ? alert_severity::notice : alert_severity::alarm;
}

std::string restart_alert_title(restart_alert_kind kind) {
    switch (kind) {
        case restart_alert_kind::failure:
            return "重启未能恢复服务";
        case restart_alert_kind::escalated:
            return "需要人工处理";
        case restart_alert_kind::reminder:
            return "仍需人工处理";
        case restart_alert_kind::recovered:
            return "已恢复运行";
        case restart_alert_kind::flapping:
            return "服务反复启停";
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> write_restart_rules(const restart_rules& rules) {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const rule_key& k : rule_keys) keys.emplace_back(k.key, std::to_string(rules.*k.field));
    return keys;
}

restart_rules_read read_restart_rules(
    const std::vector<std::pair<std::string, std::string>>& keys) {
    restart_rules_read read;
    for (const auto& [key, value] : keys) {
        const rule_key* known = nullptr;
        for (const rule_key& k : rule_keys) {
            if (key == k.key) known = &k;
        }
        if (!known) {
            read.refusals.push_back(key + ": unknown key");
            continue;
        }
        int number = 0;
        const char* first = value.data();
        const char* last = first + value.size();
        const auto [ptr, error] = all_digits(value)
                                      ? std::from_chars(first, last, number)
                                      : std::from_chars_result{first, std::errc::invalid_argument};
        if (error == std::errc::result_out_of_range ||
            (error == std::errc{} && (number < known->min || number > known->max))) {
            read.refusals.push_back(key + ": " + value + " is outside " +
                                    std::to_string(known->min) + ".." + std::to_string(known->max));
            continue;
        }
        if (error != std::errc{} || ptr != last) {
            read.refusals.push_back(key + ": \"" + value + "\" is not a whole number");
            continue;
        }
        read.rules.*known->field = number;
    }
    // Values that contradict each other both fall back: which one was meant cannot be told.
    const restart_rules defaults;
    const auto contradiction = [&](int restart_rules::*low, int restart_rules::*high,
                                   const char* low_key, const char* high_key) {
        if (read.rules.*low <= read.rules.*high) return;
        read.refusals.push_back(std::string(high_key) + ": " + std::to_string(read.rules.*high) +
                                " is less than " + low_key + " " + std::to_string(read.rules.*low) +
                                "; both keep their defaults");
        read.rules.*low = defaults.*low;
        read.rules.*high = defaults.*high;
    };
    contradiction(&restart_rules::first_backoff_minutes, &restart_rules::backoff_cap_minutes,
                  "first_backoff_minutes", "backoff_cap_minutes");
    contradiction(&restart_rules::flap_changes, &restart_rules::flap_cycles, "flap_changes",
                  "flap_cycles");
    return read;
}

}  // namespace vorn
