#include "guard/guard_cycle.h"

#include "guard/service_catalogue.h"
#include "guard/sudo_retry.h"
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

}  // namespace

std::string failure_reason(ssh::failure why, const std::string& detail) {
    std::string reason = ssh::failure_text(why);
    if (!detail.empty()) reason += ": " + detail;
    return reason;
}

cycle_result guard_worker(const cycle_request& request, const cycle_seams& seams) {
    cycle_result result;
    const service_option* row = service_by_choice(request.service_choice);
    if (row == nullptr) {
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
    if (result.end == cycle_end::restarted) return {};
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

bool outcome_worth_alert(std::optional<bool> previous_success, bool success) {
    if (!previous_success) return !success;
    return *previous_success != success;
}

}  // namespace vorn
