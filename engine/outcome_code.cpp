/*
 * Maps each cycle_end to its fixed code, with one case per enumerator and no default branch.
 */
#include "engine/outcome_code.h"

namespace vorn {

std::string_view outcome_code(cycle_end end) {
    switch (end) {
        case cycle_end::restarted:
            return "restarted";
        case cycle_end::not_running_after_restart:
            return "not_running_after_restart";
        case cycle_end::restart_failed:
            return "restart_failed";
        case cycle_end::connection_failed:
            return "connection_failed";
        case cycle_end::poll_timed_out:
            return "poll_timed_out";
        case cycle_end::no_answer:
            return "no_answer";
        case cycle_end::no_service:
            return "no_service";
        case cycle_end::healthy:
            return "healthy";
        case cycle_end::check_warning:
            return "check_warning";
        case cycle_end::check_failed:
            return "check_failed";
    }
    // Reached only by a value outside the listed enumerators.
    return "unknown";
}

}  // namespace vorn
