#pragma once

namespace vorn {

// How a guard cycle ended.
enum class cycle_end {
    restarted,                  // restart exited 0, then the unit is active and processes run
    not_running_after_restart,  // restart exited 0, then the unit is not active or none runs
    restart_failed,             // restart exited non-zero, or no exit status came back
    connection_failed,
    poll_timed_out,
    no_answer,
    no_service,     // no catalogue row: nothing was guarded
    healthy,        // every check answered ok: nothing restarted
    check_warning,  // a check warned (or could not tell): shown and alerted, never restarted
    check_failed,   // the service was found down, and the cycle was not to restart it
};

}  // namespace vorn
