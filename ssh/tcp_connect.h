#pragma once

// Name lookup and the TCP connect, each bounded by the open's deadline. Internal to ssh/.

#include "ssh/deadline.h"
#include "ssh/unique_fd.h"

#include <memory>
#include <string>

struct addrinfo;

namespace vorn::ssh {

struct addrinfo_deleter {
    void operator()(addrinfo* a) const;
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

struct lookup_result {
    addrinfo_ptr addresses;
    step_result status;
};

// Looks the host up on a thread of its own, so a resolver that does not answer costs no more than
// the deadline.
lookup_result resolve(const std::string& host, int port, clock_type::time_point deadline);

struct connect_result {
    unique_fd fd;
    step_result status;
};

// Tries each address in turn with what is left of the budget; the first that answers wins. The
// socket comes back blocking, with TCP_NODELAY.
connect_result connect_any(const addrinfo* addresses, clock_type::time_point deadline);

}  // namespace vorn::ssh
