#include "ssh/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::ssh {

void addrinfo_deleter::operator()(addrinfo* a) const { freeaddrinfo(a); }

namespace {

// Shared between the caller and the lookup thread: whoever finishes last frees it, so giving up
// on a resolver that does not answer leaks nothing and never blocks.
struct lookup_state {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int rc = 0;
    addrinfo_ptr addresses;
};

}  // namespace

lookup_result resolve(const std::string& host, int port, clock_type::time_point deadline) {
    auto state = std::make_shared<lookup_state>();
    try {
        std::thread([state, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
            addrinfo* found = nullptr;
            const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
            std::lock_guard lock(state->mutex);
            state->rc = rc;
            state->addresses.reset(rc == 0 ? found : nullptr);
            state->done = true;
            state->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return {nullptr, fail(failure::protocol_error, std::string("name lookup: ") + e.what())};
    }
    std::unique_lock lock(state->mutex);
    if (!state->done_signal.wait_until(lock, deadline, [&] { return state->done; })) {
        return {nullptr, fail(failure::timed_out, "name lookup of " + host + " did not answer")};
    }
    if (state->rc != 0 || !state->addresses) {
        return {nullptr, fail(failure::name_not_resolved,
                              "name lookup of " + host + ": " + gai_strerror(state->rc))};
    }
    return {std::move(state->addresses), {}};
}

connect_result connect_any(const addrinfo* addresses, clock_type::time_point deadline) {
    step_result last = fail(failure::refused, "no address to connect to");
    for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
        if (remaining_ms(deadline) <= 0) return {unique_fd(), fail(failure::timed_out, "connect")};
        unique_fd fd(
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            last = fail(failure::protocol_error, std::string("socket: ") + std::strerror(errno));
            continue;
        }
        int error = 0;
        if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd.get(), POLLOUT, 0};
                int rc = 0;
                do {
                    rc = poll(&p, 1, remaining_ms(deadline));
                } while (rc < 0 && errno == EINTR);
                if (rc == 0) return {unique_fd(), fail(failure::timed_out, "connect timed out")};
                socklen_t length = sizeof error;
                if (rc < 0) {
                    error = errno;
                } else if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
            }
        }
        if (error != 0) {
            last = fail(failure::refused, std::string("connect: ") + std::strerror(error));
            continue;
        }
        // libssh waits with poll() itself; a blocking socket keeps its writes whole.
        const int flags = fcntl(fd.get(), F_GETFL);
        if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            last = fail(failure::protocol_error, std::string("fcntl: ") + std::strerror(errno));
            continue;
        }
        // Small request/answer packets: waiting for Nagle only adds latency to every step.
        int yes = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        return {std::move(fd), {}};
    }
    return {unique_fd(), std::move(last)};
}

}  // namespace vorn::ssh
