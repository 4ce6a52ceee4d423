#include "ssh/jump_hosts.h"

#include "ssh/user_files.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace vorn::ssh {
namespace {

// How long a jump host may take to pass one block on once the login is done; a command's own
// bound is the same.
constexpr long bridge_timeout_s = 15;
// What the bridge holds for the next session before it stops reading the channel; the channel's
// window holds back the rest.
constexpr std::size_t bridge_backlog = 256 * 1024;
// More hops than this is a loop in the config rather than a route.
constexpr std::size_t max_hops = 8;

// Carries one direct-tcpip channel of a jump host to and from a socket pair whose other end is the
// next session's socket. The jump host's session is used only by this thread until it is joined.
class bridge {
  public:
    bridge(ssh_session hop, channel_ptr channel, unique_fd near, unique_fd stop)
        : hop_(hop), channel_(std::move(channel)), near_(std::move(near)), stop_(std::move(stop)) {
        thread_ = std::thread([this] { run(); });
    }
    ~bridge() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
        // Closing the channel must not wait long on a jump host that went quiet.
        long second = 1;
        ssh_options_set(hop_, SSH_OPTIONS_TIMEOUT, &second);
        channel_.reset();
    }
    bridge(const bridge&) = delete;
    bridge& operator=(const bridge&) = delete;

  private:
    void run();

    ssh_session hop_;
    channel_ptr channel_;
    unique_fd near_;
    unique_fd stop_;
    std::thread thread_;
};

void bridge::run() {
    ssh_channel ch = channel_.get();
    std::vector<char> buffer(32 * 1024);
    std::string to_near;
    bool channel_done = false;
    for (;;) {
        pollfd fds[3] = {{stop_.get(), POLLIN, 0},
                         {near_.get(), static_cast<short>(channel_done ? 0 : POLLIN), 0},
                         {ssh_get_fd(hop_), POLLIN, 0}};
        if (!to_near.empty()) fds[1].events |= POLLOUT;
        // A short wait: libssh may hold a packet it has read but not handed out yet.
        if (poll(fds, 3, 50) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        // What the next session sends goes into the channel.
        if (!channel_done && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::read(near_.get(), buffer.data(), buffer.size());
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0 && ssh_channel_write(ch, buffer.data(), static_cast<std::uint32_t>(n)) != n) {
                break;
            }
        }
        // What comes through the channel goes to the next session as fast as it takes it.
        if (!channel_done && to_near.size() < bridge_backlog) {
            const int n = ssh_channel_read_nonblocking(
                ch, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
            if (n > 0) to_near.append(buffer.data(), static_cast<std::size_t>(n));
            if (n == SSH_ERROR ||
                (n == 0 && (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_closed(ch) != 0))) {
                channel_done = true;
            }
        }
        bool broken = false;
        while (!to_near.empty()) {
            const ssize_t n = ::send(near_.get(), to_near.data(), to_near.size(), MSG_NOSIGNAL);
            if (n > 0) {
                to_near.erase(0, static_cast<std::size_t>(n));
            } else {
                broken = n < 0 && errno != EAGAIN && errno != EINTR;
                break;
            }
        }
        if (broken || (channel_done && to_near.empty())) break;
    }
    // The next session sees the end of its connection.
    near_.reset();
}

// `depth` counts the ProxyJump lines followed to get here, so a loop in the config ends.
step_result plan_from(const std::string& proxy_jump, const std::string& home,
                      std::vector<hop_plan>& plans, std::size_t depth) {
    std::vector<jump_hop> hops;
    std::string problem;
    if (!parse_proxy_jump(proxy_jump, hops, problem)) {
        return fail(failure::invalid_request, "the ssh config's " + problem);
    }
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const jump_hop& hop = hops[i];
        hop_plan plan;
        plan.config = read_client_config(hop.host, hop.user, home);
        if (!plan.config.problem.empty()) {
            return fail(failure::invalid_request, plan.config.problem);
        }
        if (i == 0 && !plan.config.proxy_command.empty()) {
            return fail(failure::invalid_request, "the ssh config reaches jump host " + hop.host +
                                                      " through a ProxyCommand (" +
                                                      plan.config.proxy_command +
                                                      "), which this tool does not run");
        }
        if (i == 0 && !plan.config.proxy_jump.empty()) {
            if (depth + hops.size() >= max_hops) {
                return fail(failure::invalid_request,
                            "the ssh config's ProxyJump chain is longer than " +
                                std::to_string(max_hops) + " hops (a loop?)");
            }
            if (step_result inner = plan_from(plan.config.proxy_jump, home, plans, depth + 1);
                inner.why != failure::none) {
                return inner;
            }
        }
        plan.port = hop.port != 0 ? hop.port : plan.config.port != 0 ? plan.config.port : 22;
        plan.user = !hop.user.empty()           ? hop.user
                    : !plan.config.user.empty() ? plan.config.user
                                                : login_name();
        plan.label = "jump host " + hop.host + ":" + std::to_string(plan.port);
        plans.push_back(std::move(plan));
        if (plans.size() > max_hops) {
            return fail(failure::invalid_request,
                        "the ssh config's ProxyJump chain is longer than " +
                            std::to_string(max_hops) + " hops (a loop?)");
        }
    }
    return {};
}

}  // namespace

step_result plan_hops(const std::string& proxy_jump, const std::string& home,
                      std::vector<hop_plan>& plans) {
    return plan_from(proxy_jump, home, plans, 0);
}

// One jump host passed through: its session, and the channel on to the next one.
struct jump_chain::hop_link {
    std::string label;
    connection c;
    std::unique_ptr<bridge> forward;
};

jump_chain::jump_chain() = default;

jump_chain::~jump_chain() {
    for (auto hop = hops_.rbegin(); hop != hops_.rend(); ++hop) {
        hop->forward.reset();
        hop->c.drop();
    }
}

bool jump_chain::empty() const { return hops_.empty(); }

void jump_chain::add(std::string label, connection c) {
    hops_.push_back(hop_link{std::move(label), std::move(c), nullptr});
}

connect_result jump_chain::open_forward(const std::string& host, int port,
                                        clock_type::time_point deadline) {
    hop_link& last = hops_.back();
    last.forward.reset();
    ssh_session s = last.c.ssh.get();
    if (!limit_to(s, deadline)) return {unique_fd(), fail(failure::timed_out, "opening a forward")};
    channel_ptr ch(ssh_channel_new(s));
    // The originator is only what the jump host logs; OpenSSH sends this too.
    if (!ch || ssh_channel_open_forward(ch.get(), host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
        step_result why = library_failure(s, deadline, "opening a channel");
        // The jump host could not reach the next host (or does not forward at all).
        if (why.why == failure::protocol_error) why.why = failure::refused;
        why.detail = last.label + " could not connect to " + host + ":" + std::to_string(port) +
                     " (" + why.detail + ")";
        return {unique_fd(), std::move(why)};
    }
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {unique_fd(),
                fail(failure::protocol_error, std::string("socketpair: ") + std::strerror(errno))};
    }
    unique_fd near(pair[0]);
    unique_fd far(pair[1]);
    unique_fd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int flags = fcntl(near.get(), F_GETFL);
    if (!stop || flags < 0 || fcntl(near.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return {unique_fd(),
                fail(failure::protocol_error, std::string("bridge: ") + std::strerror(errno))};
    }
    long seconds = bridge_timeout_s;
    long micros = 0;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    try {
        last.forward = std::make_unique<bridge>(s, std::move(ch), std::move(near), std::move(stop));
    } catch (const std::system_error& e) {
        return {unique_fd(), fail(failure::protocol_error, std::string("bridge: ") + e.what())};
    }
    return {std::move(far), {}};
}

}  // namespace vorn::ssh
