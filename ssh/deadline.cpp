#include "ssh/deadline.h"

#include <libssh/libssh.h>

namespace vorn::ssh {

bool limit_to(ssh_session s, clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    // libssh reads a timeout of 0 s and 0 us as "use the default", so never pass both as zero.
    long seconds = static_cast<long>(left.count() / 1000000);
    long micros = static_cast<long>(left.count() % 1000000);
    if (seconds == 0 && micros < 1000) micros = 1000;
    return ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) == SSH_OK &&
           ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros) == SSH_OK;
}

step_result library_failure(ssh_session s, clock_type::time_point deadline, const char* doing) {
    std::string detail = std::string(doing) + ": " + ssh_get_error(s);
    if (remaining_ms(deadline) <= 50) return fail(failure::timed_out, std::move(detail));
    if ((ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s) == 0) {
        return fail(failure::connection_lost, std::move(detail));
    }
    return fail(failure::protocol_error, std::move(detail));
}

}  // namespace vorn::ssh
