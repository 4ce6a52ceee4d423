#pragma once

// Why a cycle or a connection test did not succeed, as the operator reads it: a short Chinese
// sentence naming the cause and what to do next, then the server's or the library's own words.
// The log keeps its English reason; this is for notifications, the footer's tool tip and the
// alerts.

#include "ssh/session.h"

#include <string>

namespace vorn {

enum class cycle_cause {
    none,                      // it succeeded, or nothing was guarded
    ssh,                       // an SSH step failed: `ssh` and `refusal` say which way
    check_silent,              // the check printed nothing, time after time
    check_timed_out,           // the check gave no answer within its 15 s
    sudo_password_withheld,    // sudo wants a password, and the typed one is not for it
    sudo_password_rejected,    // sudo got the typed password and turned it down
    sudo_not_allowed,          // sudoers does not let this user run the restart
    no_such_unit,              // systemd knows no such unit
    restart_command_failed,    // the restart exited non-zero for another reason
    no_restart_status,         // the restart ended without an exit status
    no_recount,                // no count after the restart
    no_state_status,           // `systemctl is-active` ended without an exit status
    unit_not_active,           // the unit is not active after the restart
    no_process_after_restart,  // active, yet no process of the service is counted
    check_warning,             // a check warned or could not tell: nothing was restarted
    check_still_failing,       // a check is still critical after the restart and the grace time
    own_restart_refused,       // the settings file is not the operator's: its command is not run
    checks_no_answer,          // the checks' command came back without a usable answer
    service_down,              // found down; the restart rules decide when it is restarted
};

// The cause of a failure, carried beside the log's reason.
struct failure_cause {
    cycle_cause cause = cycle_cause::none;
    ssh::failure ssh = ssh::failure::none;
    ssh::login_refusal refusal = ssh::login_refusal::none;
    std::string detail;  // the server's or the library's words, as they came; may be empty
};

// A cause of the cycle's own, with the words that show it.
failure_cause cycle_failure(cycle_cause cause, std::string detail = {});

// An SSH step's failure as a cause.
failure_cause ssh_cause(ssh::failure why, ssh::login_refusal refusal, std::string detail);

// "<cause>——<next step>", then "。详情：<detail>" when there is one; empty for cycle_cause::none.
std::string operator_reason(const failure_cause& why);

}  // namespace vorn
