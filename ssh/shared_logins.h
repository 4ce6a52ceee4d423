#pragma once

// One connection for the guards that log in to the same server the same way, within one round of
// their checks: each further cycle borrows the connection the first one opened instead of logging
// in again. A connection serves one cycle at a time (libssh sessions are not for use by two
// threads at once), is closed once idle for a short while, and is dropped as soon as it broke;
// the next cycle then logs in anew. A login is never shared across hosts, ports, users or
// passwords: a guard with a wrong password never rides on another guard's login. Host keys are
// checked by every login that is made, as before.

#include "ssh/session.h"

#include <chrono>
#include <functional>

namespace vorn::ssh {

using open_function = std::function<open_result(const endpoint&)>;

// How long a connection stays open after its last use, for the next guard of the same round.
inline constexpr std::chrono::milliseconds shared_login_idle{10000};
// How long a cycle waits for a connection another cycle is using before it logs in on its own.
inline constexpr std::chrono::milliseconds shared_login_busy_wait{3000};

// `open` with the connections it makes shared as above. Copies share the same connections; the
// last copy to go closes those still idle (a borrowed one closes when given back).
open_function sharing_logins(open_function open, std::chrono::milliseconds idle = shared_login_idle,
                             std::chrono::milliseconds busy_wait = shared_login_busy_wait);

}  // namespace vorn::ssh
