// The words of a session's outcome, apart from the session itself: the layers above name a failure
// and a login without the SSH library being loaded.
#include "ssh/session.h"

namespace vorn::ssh {

bool typed_password_logged_in(login_method how) {
    return how == login_method::password || how == login_method::keyboard_interactive;
}

const char* failure_text(failure why) {
    switch (why) {
        case failure::none:
            return "ok";
        case failure::invalid_request:
            return "invalid request";
        case failure::name_not_resolved:
            return "host name not resolved";
        case failure::refused:
            return "connection refused";
        case failure::timed_out:
            return "timed out";
        case failure::auth_failed:
            return "authentication failed";
        case failure::host_key_changed:
            return "host key changed";
        case failure::host_key_other_type:
            return "host key of another type on record";
        case failure::host_key_unverifiable:
            return "host certificate not checkable";
        case failure::known_hosts_unreadable:
            return "known_hosts unreadable";
        case failure::connection_lost:
            return "connection lost";
        case failure::protocol_error:
            return "protocol error";
    }
    return "unknown failure";
}

}  // namespace vorn::ssh
