#pragma once

// The shared budget of one open (or one command) and the step results the login is built from.
// Internal to ssh/.

#include "ssh/session.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

struct ssh_session_struct;

namespace vorn::ssh {

using clock_type = std::chrono::steady_clock;

struct step_result {
    failure why = failure::none;
    std::string detail;
    login_refusal refusal = login_refusal::none;
};

inline step_result fail(failure why, std::string detail) { return {why, std::move(detail)}; }

// A refused login, and which way.
inline step_result refused_login(login_refusal how, std::string detail) {
    return {failure::auth_failed, std::move(detail), how};
}

inline int remaining_ms(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Points libssh's blocking calls at what is left of a deadline; false once nothing is left.
bool limit_to(ssh_session_struct* s, clock_type::time_point deadline);

// What went wrong inside libssh, as one of our reasons.
step_result library_failure(ssh_session_struct* s, clock_type::time_point deadline,
                            const char* doing);

}  // namespace vorn::ssh
