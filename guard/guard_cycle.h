#pragma once

#include "guard/checks.h"
#include "guard/cycle_end.h"
#include "guard/date_time.h"
#include "guard/operator_reason.h"
#include "guard/watch.h"
#include "ssh/session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Everything one cycle needs, taken from the window when the check falls due and handed over
// by value: the worker never reads a control.
struct cycle_request {
    ssh::endpoint where;
    std::int32_t service_choice = 0;  // catalogue row, 1..5
    // The operator's word, per guard, that the typed password is also this server's sudo
    // password. Without it sudo gets the password only when the login itself used it: with a key
    // the field holds the key's passphrase.
    bool password_is_sudo_password = false;
    // What the guard watches beyond the preset (guard/watch.h); with neither a unit nor checks
    // the cycle is the preset's routine restart.
    std::string unit{};             // the unit restarted, when not the preset's
    std::string restart_command{};  // the operator's own; empty for sudo systemctl restart UNIT
    int grace_seconds = 30;         // after a restart, before the checks run again
    std::vector<check> checks{};    // run in one command per pass
    // Why the operator's own commands must not run (the settings file is not theirs); empty when
    // they may. Such checks answer unknown, and such a restart is not run.
    std::string own_commands_refusal{};
    // False: the cycle only looks (the restart rules hold the restart back, or want a second
    // look first); a service found down ends it check_failed.
    bool restart_allowed = true;
    // The operator's own restart: made even when the checks find nothing wrong.
    bool restart_regardless = false;

    bool watches() const { return !unit.empty() || !checks.empty(); }
};

struct cycle_result {
    cycle_end end = cycle_end::no_service;
    date_time ended = 0;
    std::optional<std::int64_t> count;    // processes counted before the restart
    std::optional<int> restart_status;    // the restart command's exit status
    std::optional<std::int64_t> recount;  // processes counted after the restart
    std::optional<int> state_status;      // `systemctl is-active` after the restart (0: active)
    std::string reason;                   // why it did not succeed, for the log
    failure_cause why;                    // the same as a cause, for the operator
    std::string notice;                   // what the login noted on the way (a host key that
                                          // could not be recorded), for the log
    bool login_refused = false;           // connection_failed because the server refused the login
    // With checks: what each answered, and after a restart what each answered then.
    std::vector<std::string> check_names;
    std::vector<check_verdict> answers;
    std::vector<check_verdict> answers_after;
    std::string trigger;  // "NAME: reason" of the critical check that called for the restart
    // What the server said of the unit when a check called for the restart, and again when a
    // check still failed after it (empty when it could not be asked).
    unit_evidence evidence;
    unit_evidence evidence_after;
    // The latest of the two, for the alerts.
    const unit_evidence& latest_evidence() const {
        return evidence_after.empty() ? evidence : evidence_after;
    }
    // How long the login took, accepted or not, by the steady clock (the seams' clock moves in
    // whole seconds); none when no login was tried.
    std::optional<std::int64_t> login_ms;
};

// Whether a cycle ended well: the routine restart worked, or with checks, the service was found
// healthy or brought back to health.
bool cycle_succeeded(const cycle_result& result);

// Refused logins in a row after which the guard stops: each one counts against the operator's
// address on a server that bans (fail2ban), while a network failure costs nothing to retry.
inline constexpr int refused_logins_before_pause = 2;

// Refused logins in a row once `result` is counted, given how many came before it.
int refused_logins_after(int before, const cycle_result& result);

// What the cycle reaches the outside world through; tests pass a fake clock, pause and SSH.
struct cycle_seams {
    std::function<date_time()> now;
    std::function<void(int ms)> pause;
    std::function<ssh::open_result(const ssh::endpoint&)> open;
    // An HTTP(S) request from this machine (fetch_url); without one such checks answer unknown.
    std::function<http_fetch_answer(const std::string& url, int time_limit_s)> fetch{};
};

// One guard cycle. With checks (or a unit of its own, which is then checked for being active):
// log in, run every check in one command, then those that run here through seams.fetch; all ok ends
// healthy, a warning ends check_warning, a critical check restarts the unit (the operator's
// command, else sudo systemctl restart with the sudo -S retry), waits the grace time and runs the
// checks again: restarted when none is critical then, not_running_after_restart naming the check
// that still fails. Otherwise: log in, poll the check command until it answers (at most 15 attempts
// within 15 s), restart the service whatever the count, count once more and ask systemd whether the
// unit is active, log out. A connection lost on the way ends the cycle at once: before or during
// the restart that is restart_failed (no exit status came back, whether or not the server ran it);
// after it, no_answer.
cycle_result guard_worker(const cycle_request& request, const cycle_seams& seams);

// The footer's word for an ending (UTF-8): "已重启", "重启失败", ...; empty for no_service.
std::string outcome_text(cycle_end end);

// Whether the check found no process of the service and the restart brought it back.
bool brought_back(const cycle_result& result);

// A result in a whole sentence, for the footer's tool tip, the log and the alerts:
// "登录被拒，守护已暂停" when the guard stopped after it (`paused`), "服务曾停止，已拉起" when it
// brought a stopped service back, else outcome_text of its ending.
std::string outcome_text(const cycle_result& result, bool paused = false);

// A result in the few words the footer's label has room for after the clock: "被拒·已暂停",
// "已拉起", else outcome_text of its ending.
std::string outcome_label_text(const cycle_result& result, bool paused = false);

// The process count a check command printed: leading blanks, then decimal digits. Nothing to
// read gives nullopt; a count beyond 64 bits is clamped.
std::optional<std::int64_t> parse_count(std::string_view output);

// Why an SSH step failed, as the log says it: the failure's words, then what the library said.
std::string failure_reason(ssh::failure why, const std::string& detail);

// Why a result did not succeed, as the operator reads it (operator_reason of its cause); empty
// for a success or when nothing was guarded.
std::string operator_reason(const cycle_result& result);

// One log line's text for a cycle's end: who and where (never the password), the service, the
// counts, the restart's exit status, the outcome and, unless it succeeded, why; then the login's
// notice, if any.
std::string describe_cycle(const cycle_request& request, const cycle_result& result,
                           bool paused = false);

// One log line per line of what the server said of the unit (result.evidence, then
// evidence_after): "server on UNIT before the restart, status: LINE".
std::vector<std::string> describe_evidence(const cycle_request& request,
                                           const cycle_result& result);

// Whether an outcome is worth a desktop alert: a change between success and failure, or a
// failure as the first outcome after Start (previous_success is nullopt then).
bool outcome_worth_alert(std::optional<bool> previous_success, bool success);

}  // namespace vorn
