#include "guard/guard_cycle.h"

#include "guard/service_catalogue.h"
#include "guard/sudo_retry.h"
#include "guard/watch.h"
#include "ssh/remote_command.h"

#include <chrono>
#include <limits>
#include <memory>
#include <utility>

namespace vorn {
namespace {

constexpr int poll_attempts = 15;
constexpr std::int64_t poll_budget_seconds = 15;
constexpr int pause_ms = 1000;

// What systemd said of a unit that is not active: its state word ("failed", "inactive",
// "activating"), else the first line of its stderr, else the exit status.
std::string state_words(const ssh::command_result& state) {
    const std::string word = state.out.substr(0, state.out.find_first_of("\r\n"));
    if (!word.empty()) return word;
    if (!state.error_line.empty()) return state.error_line;
    return "exit status " + std::to_string(*state.exit_status);
}

std::string state_failure_reason(const ssh::command_result& state) {
    return "the unit is not active after the restart: " + state_words(state);
}

// The checks that run on this machine, after the server's command.
void run_checks_here(const cycle_request& request, const cycle_seams& seams,
                     std::vector<check_verdict>& verdicts) {
    for (std::size_t i = 0; i < request.checks.size(); ++i) {
        const check& c = request.checks[i];
        if (!runs_here(c)) continue;
        if (!seams.fetch) {
            verdicts[i].status = verdict::unknown;
            verdicts[i].reason = "this copy cannot fetch pages itself";
            continue;
        }
        verdicts[i] = judge_fetch(c, seams.fetch(c.url, c.time_limit_s));
    }
}

// One pass of the checks over the open session: one remote command for all that may run, then
// those that run here; the operator's own commands answer unknown when they may not. False when
// no answer came back from the server.
bool run_checks(ssh::session& session, const cycle_request& request, const cycle_seams& seams,
                std::vector<check_verdict>& verdicts, cycle_result& result) {
    std::vector<check> runnable;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < request.checks.size(); ++i) {
        if (runs_here(request.checks[i])) continue;
        if (request.checks[i].kind == check_kind::command && !request.own_commands_refusal.empty())
            continue;
        runnable.push_back(request.checks[i]);
        at.push_back(i);
    }
    verdicts.assign(request.checks.size(), check_verdict{});
    for (check_verdict& v : verdicts) {
        v.reason = "not run: " + request.own_commands_refusal;
    }
    if (runnable.empty()) {
        run_checks_here(request, seams, verdicts);
        return true;
    }
    const composed_check_command composed = compose_check_command(runnable);
    if (composed.command.empty()) {
        result.reason = "the checks were refused: " + composed.refusal;
        result.why = cycle_failure(cycle_cause::checks_no_answer, composed.refusal);
        return false;
    }
    const ssh::command_result answer = run_remote_command(session, composed.command);
    if (answer.why != ssh::failure::none) {
        result.reason = failure_reason(answer.why, answer.detail);
        result.why = ssh_cause(answer.why, ssh::login_refusal::none, answer.detail);
        return false;
    }
    const std::vector<check_verdict> parsed =
        parse_check_output(runnable, answer.out, answer.exit_status);
    for (std::size_t j = 0; j < parsed.size(); ++j) verdicts[at[j]] = parsed[j];
    run_checks_here(request, seams, verdicts);
    return true;
}

// Asks the server for the unit's status and journal over the open session; nothing when it does
// not answer (the evidence helps, but the cycle goes on without it). The server's UTF-8 stays as
// it came: the lines go to the log and the alerts, which are UTF-8 throughout.
unit_evidence ask_evidence(ssh::session& session, const std::string& unit) {
    const ssh::command_result answer = session.channel_exec(unit_evidence_command(unit));
    if (answer.why != ssh::failure::none) return {};
    return parse_unit_evidence(answer.out);
}

// "NAME: reason" of the first check in `status`, or empty.
std::string first_with(const cycle_request& request, const std::vector<check_verdict>& verdicts,
                       verdict status) {
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        if (verdicts[i].status == status) return request.checks[i].name + ": " + verdicts[i].reason;
    }
    return {};
}

// The cycle of a guard with checks, after the login.
cycle_result watch_cycle(const cycle_request& request, const std::string& unit,
                         std::unique_ptr<ssh::session> session, bool password_for_sudo,
                         const cycle_seams& seams, cycle_result result) {
    const auto finish = [&](cycle_end end) {
        session.reset();
        result.end = end;
        result.ended = seams.now();
        return result;
    };
    for (const check& c : request.checks) result.check_names.push_back(c.name);
    if (!run_checks(*session, request, seams, result.answers, result))
        return finish(cycle_end::no_answer);
    const verdict before = overall_verdict(result.answers);
    if (before == verdict::ok) {
        if (!request.restart_regardless) return finish(cycle_end::healthy);
    } else if (before == verdict::warning && !request.restart_regardless) {
        std::string which = first_with(request, result.answers, verdict::warning);
        if (which.empty()) which = first_with(request, result.answers, verdict::unknown);
        result.reason = "check " + which;
        result.why = cycle_failure(cycle_cause::check_warning, which);
        return finish(cycle_end::check_warning);
    }
    result.trigger = first_with(request, result.answers, verdict::critical);
    if (result.trigger.empty()) result.trigger = "the operator's restart";
    result.evidence = ask_evidence(*session, unit);
    if (!request.restart_allowed && !request.restart_regardless) {
        result.reason = "check " + result.trigger + ", not restarted now";
        result.why = cycle_failure(cycle_cause::service_down, result.trigger);
        return finish(cycle_end::check_failed);
    }

    if (!request.restart_command.empty()) {
        if (!request.own_commands_refusal.empty()) {
            result.reason = "the own restart command was not run: " + request.own_commands_refusal;
            result.why = cycle_failure(cycle_cause::own_restart_refused);
            return finish(cycle_end::restart_failed);
        }
        const ssh::command_result restart = run_remote_command(*session, request.restart_command);
        result.restart_status = restart.exit_status;
        if (restart.why != ssh::failure::none || restart.exit_status != 0) {
            restart_attempt attempt;
            attempt.result = restart;
            result.reason = restart_failure_reason(attempt);
            result.why = restart_failure_cause(attempt);
            return finish(cycle_end::restart_failed);
        }
    } else {
        // The preset's way, for any unit: sudo first as it stands, then sudo -S if it asks.
        const std::string command = default_restart_command(unit);
        const service_option row{0, unit.c_str(), "", command.c_str(), unit.c_str(), ""};
        const restart_attempt attempt = restart_service(*session, row, request.where.password,
                                                        password_for_sudo, new_sudo_prompt());
        result.restart_status = attempt.result.exit_status;
        if (attempt.result.why != ssh::failure::none || attempt.result.exit_status != 0) {
            result.reason = restart_failure_reason(attempt);
            result.why = restart_failure_cause(attempt);
            return finish(cycle_end::restart_failed);
        }
    }

    // A zero exit status is the restart's word; the checks after the grace time are the proof.
    seams.pause(request.grace_seconds * 1000);
    if (!run_checks(*session, request, seams, result.answers_after, result)) {
        return finish(cycle_end::no_answer);
    }
    if (overall_verdict(result.answers_after) == verdict::critical) {
        const std::string which = first_with(request, result.answers_after, verdict::critical);
        result.evidence_after = ask_evidence(*session, unit);
        result.reason = "after the restart, check " + which;
        result.why = cycle_failure(cycle_cause::check_still_failing, which);
        return finish(cycle_end::not_running_after_restart);
    }
    return finish(cycle_end::restarted);
}

std::string answers_text(const std::vector<std::string>& names,
                         const std::vector<check_verdict>& answers) {
    std::string text;
    for (std::size_t i = 0; i < answers.size() && i < names.size(); ++i) {
        if (!text.empty()) text += "; ";
        text += names[i] + " " + verdict_text(answers[i].status) + " (" + answers[i].reason + ")";
    }
    return text;
}

// The log line of a guard with checks: what each check answered, before and after a restart.
std::string describe_watch_cycle(const cycle_request& request, const cycle_result& result,
                                 bool paused) {
    const service_option* row = service_by_choice(request.service_choice);
    const std::string unit =
        !request.unit.empty() ? request.unit : (row != nullptr ? row->unit : std::string("-"));
    std::string text = "cycle " + request.where.user + "@" + request.where.host + ":" +
                       std::to_string(request.where.port) + " " + unit + ": checks ";
    text += result.answers.empty() ? std::string("-")
                                   : answers_text(result.check_names, result.answers);
    if (!result.trigger.empty()) text += ", restart for " + result.trigger;
    if (result.restart_status) {
        text += ", restart exit status " + std::to_string(*result.restart_status);
    }
    if (!result.answers_after.empty()) {
        text += ", after " + std::to_string(request.grace_seconds) +
                " s: " + answers_text(result.check_names, result.answers_after);
    }

    text += ", outcome " + outcome_text(result, paused);
    if (!cycle_succeeded(result) && !result.reason.empty()) text += ", reason: " + result.reason;
    if (!result.notice.empty()) text += ", notice: " + result.notice;
    return text;
}

}  // namespace

bool cycle_succeeded(const cycle_result& result) {
    return result.end == cycle_end::restarted || result.end == cycle_end::healthy;
}

std::string failure_reason(ssh::failure why, const std::string& detail) {
    std::string reason = ssh::failure_text(why);
    if (!detail.empty()) reason += ": " + detail;
    return reason;
}

cycle_result guard_worker(const cycle_request& request, const cycle_seams& seams) {
    cycle_result result;
    const service_option* row = service_by_choice(request.service_choice);
    const std::string watched_unit =
        !request.unit.empty() ? request.unit : (row != nullptr ? row->unit : std::string());
    if (row == nullptr && (!request.watches() || watched_unit.empty())) {
        result.end = cycle_end::no_service;
        result.ended = seams.now();
        return result;
    }

    const auto login_began = std::chrono::steady_clock::now();
    ssh::open_result opened = seams.open(request.where);
    result.login_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - login_began)
                          .count();
    if (!opened.opened) {
        result.end = cycle_end::connection_failed;
        result.login_refused = opened.why == ssh::failure::auth_failed;
        result.reason = failure_reason(opened.why, opened.detail);
        result.why = ssh_cause(opened.why, opened.refusal, opened.detail);
        result.ended = seams.now();
        return result;
    }
    std::unique_ptr<ssh::session> session = std::move(opened.opened);
    const bool password_for_sudo =
        request.password_is_sudo_password || ssh::typed_password_logged_in(opened.accepted_by);
    result.notice = std::move(opened.notice);
    if (request.watches()) {
        cycle_request watched = request;
        watched.checks = effective_checks(watch_settings{watched_unit, request.restart_command,
                                                         request.grace_seconds, request.checks});
        return watch_cycle(watched, watched_unit, std::move(session), password_for_sudo, seams,
                           std::move(result));
    }
    // Every ending below logs out first, then reads the clock the next check counts from.
    const auto finish = [&](cycle_end end) {
        session.reset();
        result.end = end;
        result.ended = seams.now();
        return result;
    };

    const date_time poll_start = seams.now();
    int attempts = 0;
    std::string answer;
    while (answer.empty() && attempts < poll_attempts) {
        if (seams.now() - poll_start > poll_budget_seconds) {
            if (result.reason.empty()) {
                result.reason = "no answer within 15 s";
                result.why = cycle_failure(cycle_cause::check_timed_out);
            }
            return finish(cycle_end::poll_timed_out);
        }
        ssh::command_result check = run_remote_command(*session, row->check_command);
        if (check.why == ssh::failure::none) {
            answer = std::move(check.out);
        } else {
            result.reason = failure_reason(check.why, check.detail);
            result.why = ssh_cause(check.why, ssh::login_refusal::none, check.detail);
        }
        seams.pause(pause_ms);
        ++attempts;
    }
    if (answer.empty()) {
        if (result.reason.empty()) {
            result.reason = "the check printed nothing 15 times";
            result.why = cycle_failure(cycle_cause::check_silent);
        }
        return finish(cycle_end::no_answer);
    }
    result.count = parse_count(answer);
    result.reason.clear();
    result.why = {};

    if (!request.restart_allowed) {
        // Only a look: running processes and an active unit are a healthy service.
        const ssh::command_result state = run_remote_command(*session, row->state_command);
        result.state_status = state.exit_status;
        if (state.why != ssh::failure::none || !state.exit_status) {
            result.reason = state.why != ssh::failure::none
                                ? failure_reason(state.why, state.detail)
                                : "no exit status from systemctl is-active";
            result.why = state.why != ssh::failure::none
                             ? ssh_cause(state.why, ssh::login_refusal::none, state.detail)
                             : cycle_failure(cycle_cause::no_state_status);
            return finish(cycle_end::no_answer);
        }
        if (*state.exit_status != 0 || result.count.value_or(0) < 1) {
            result.reason = *state.exit_status != 0
                                ? "the unit is not active: " + state_words(state)
                                : "no process of the service runs";
            result.why =
                cycle_failure(cycle_cause::service_down,
                              *state.exit_status != 0 ? state_words(state) : std::string());
            return finish(cycle_end::check_failed);
        }
        return finish(cycle_end::healthy);
    }

    // Restart whatever the count says: a running service is restarted as a matter of routine.
    seams.pause(pause_ms);
    // sudo that wants a password gets the typed one on its stdin, in a second run, where it is
    // the sudo password as far as we know.
    const restart_attempt attempt = restart_service(*session, *row, request.where.password,
                                                    password_for_sudo, new_sudo_prompt());
    const ssh::command_result& restart = attempt.result;
    result.restart_status = restart.exit_status;
    seams.pause(pause_ms);
    if (restart.why != ssh::failure::none || restart.exit_status != 0) {
        result.reason = restart_failure_reason(attempt);
        result.why = restart_failure_cause(attempt);
        return finish(cycle_end::restart_failed);
    }

    // A zero exit status is the restart's word; the count and the unit's state afterwards are
    // the proof. The count alone would take a look-alike process for the service.
    const ssh::command_result recheck = run_remote_command(*session, row->check_command);
    if (recheck.why == ssh::failure::none) result.recount = parse_count(recheck.out);
    if (!result.recount) {
        result.reason = recheck.why != ssh::failure::none
                            ? failure_reason(recheck.why, recheck.detail)
                            : "no count after the restart";
        result.why = recheck.why != ssh::failure::none
                         ? ssh_cause(recheck.why, ssh::login_refusal::none, recheck.detail)
                         : cycle_failure(cycle_cause::no_recount);
        return finish(cycle_end::no_answer);
    }
    const ssh::command_result state = run_remote_command(*session, row->state_command);
    result.state_status = state.exit_status;
    if (state.why != ssh::failure::none || !state.exit_status) {
        result.reason = state.why != ssh::failure::none ? failure_reason(state.why, state.detail)
                                                        : "no exit status from systemctl is-active";
        result.why = state.why != ssh::failure::none
                         ? ssh_cause(state.why, ssh::login_refusal::none, state.detail)
                         : cycle_failure(cycle_cause::no_state_status);
        return finish(cycle_end::no_answer);
    }
    if (*state.exit_status != 0) {
        result.reason = state_failure_reason(state);
        result.why = cycle_failure(cycle_cause::unit_not_active, state_words(state));
        return finish(cycle_end::not_running_after_restart);
    }
    if (*result.recount < 1) {
        result.reason = "no process of the service runs after the restart";
        result.why = cycle_failure(cycle_cause::no_process_after_restart);
        return finish(cycle_end::not_running_after_restart);
    }
    return finish(cycle_end::restarted);
}

std::string operator_reason(const cycle_result& result) {
    if (cycle_succeeded(result)) return {};
    return operator_reason(result.why);
}

std::string outcome_text(cycle_end end) {
    switch (end) {
        case cycle_end::restarted:
            return "已重启";
        case cycle_end::not_running_after_restart:
            return "重启后未运行";
        case cycle_end::restart_failed:
            return "重启失败";
        case cycle_end::connection_failed:
            return "连接失败";
        case cycle_end::poll_timed_out:
            return "查询超时";
        case cycle_end::no_answer:
            return "查询无应答";
        case cycle_end::healthy:
            return "正常";
        case cycle_end::check_warning:
            return "检查警告";
        case cycle_end::check_failed:
            return "服务异常";
        case cycle_end::no_service:
            return {};
    }
    return {};
}

std::optional<std::int64_t> parse_count(std::string_view output) {
    std::size_t i = 0;
    while (i < output.size() &&
           (output[i] == ' ' || output[i] == '\t' || output[i] == '\r' || output[i] == '\n')) {
        ++i;
    }
    if (i == output.size() || output[i] < '0' || output[i] > '9') return std::nullopt;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < output.size() && output[i] >= '0' && output[i] <= '9'; ++i) {
        const int digit = output[i] - '0';
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return value;
}

std::string describe_cycle(const cycle_request& request, const cycle_result& result, bool paused) {
    const service_option* row = service_by_choice(request.service_choice);
    const auto number = [](const auto& value) {
        return value ? std::to_string(*value) : std::string("-");
    };
    if (request.watches()) return describe_watch_cycle(request, result, paused);
    std::string text = "cycle " + request.where.user + "@" + request.where.host + ":" +
                       std::to_string(request.where.port) + " " +
                       (row != nullptr ? row->display_name : "-") + ": count " +
                       number(result.count) + ", restart exit status " +
                       number(result.restart_status) + ", recount " + number(result.recount) +
                       ", is-active exit status " + number(result.state_status) + ", outcome " +
                       outcome_text(result, paused);
    if (result.end != cycle_end::restarted && !result.reason.empty()) {
        text += ", reason: " + result.reason;
    }
    if (!result.notice.empty()) text += ", notice: " + result.notice;
    return text;
}

std::vector<std::string> describe_evidence(const cycle_request& request,
                                           const cycle_result& result) {
    const service_option* row = service_by_choice(request.service_choice);
    const std::string unit =
        !request.unit.empty() ? request.unit : (row != nullptr ? row->unit : std::string("-"));
    std::vector<std::string> lines;
    const auto add = [&](const unit_evidence& e, const char* when) {
        const std::string head = "server on " + unit + " " + when;
        for (const std::string& l : e.status_lines) lines.push_back(head + ", status: " + l);
        for (const std::string& l : e.journal_lines) lines.push_back(head + ", journal: " + l);
    };
    add(result.evidence, "before the restart");
    add(result.evidence_after, "after the restart");
    return lines;
}

bool outcome_worth_alert(std::optional<bool> previous_success, bool success) {
    if (!previous_success) return !success;
    return *previous_success != success;
}

}  // namespace vorn
