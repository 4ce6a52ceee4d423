#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t chunk = 64 * 1024;

// The peer sees a reset, not an orderly end: what a dropped network looks like to a client.
void close_reset(int& fd) {
    if (fd < 0) return;
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
    fd = -1;
}

void close_plain(int& fd) {
    if (fd < 0) return;
    close(fd);
    fd = -1;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A blocking connect is fine on loopback: it is answered at once, accepted or refused.
int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Binary bytes with a zero first and no line end anywhere: no SSH client can take them for a
// banner or for the text lines a server may send before one.
const std::string& garbage_bytes() {
    static const std::string bytes = [] {
        std::string b;
        std::uint32_t x = 0x9e3779b9u;
        for (int i = 0; i < 512; ++i) {
            x = x * 1664525u + 1013904223u;
            char c = static_cast<char>(x >> 24);
            if (c == '\r' || c == '\n') c = '\x7f';
            b.push_back(c);
        }
        b[0] = '\0';
        return b;
    }();
    return bytes;
}

struct connection {
    int fd[2] = {-1, -1};             // [0] the client, [1] the server (none for garbage)
    std::string out[2];               // bytes waiting to be written to fd[i]
    bool eof[2] = {false, false};     // fd[i] ended its sending
    bool shut[2] = {false, false};    // we ended our sending to fd[i]
    std::size_t carried[2] = {0, 0};  // bytes taken from fd[i]
    bool garbage = false;
    bool closing = false;  // reached a byte limit: only what is queued still goes out
    bool failed = false;

    void reset() {
        close_reset(fd[0]);
        close_reset(fd[1]);
    }
    bool gone() const { return fd[0] < 0 && fd[1] < 0; }
};

}  // namespace

tcp_relay::tcp_relay(int target_port) : target_port_(target_port) {
    settings_.cut_server_at = no_limit;
    settings_.cut_client_at = no_limit;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || wake_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close_plain(listen_fd_);
        close_plain(wake_fd_);
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread(&tcp_relay::run, this);
}

tcp_relay::~tcp_relay() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    close_plain(listen_fd_);
    close_plain(wake_fd_);
}

void tcp_relay::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
}

template <typename Change>
void tcp_relay::apply(Change change) {
    std::unique_lock lock(mutex_);
    change(settings_);
    const std::uint64_t generation = ++requested_;
    if (!thread_.joinable()) return;
    wake();
    // Bounded only so that a broken relay fails the test instead of hanging it.
    applied_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return applied_ >= generation; });
}

void tcp_relay::pass() {
    apply([](settings& s) {
        s.how = mode::pass;
        s.cut_server_at = no_limit;
        s.cut_client_at = no_limit;
    });
}
void tcp_relay::stall() {
    apply([](settings& s) { s.how = mode::stall; });
}
void tcp_relay::garbage() {
    apply([](settings& s) { s.how = mode::garbage; });
}
void tcp_relay::refuse() {
    apply([](settings& s) { s.how = mode::refuse; });
}
void tcp_relay::cut() {
    apply([](settings& s) { ++s.cuts; });
}
void tcp_relay::cut_after_server_bytes(std::size_t n) {
    apply([n](settings& s) { s.cut_server_at = n; });
}
void tcp_relay::cut_after_client_bytes(std::size_t n) {
    apply([n](settings& s) { s.cut_client_at = n; });
}

void tcp_relay::run() {
    std::list<connection> conns;
    std::uint64_t cuts_done = 0;
    std::vector<char> buf(chunk);

    for (;;) {
        settings now;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
            now = settings_;
            generation = requested_;
        }
        const std::size_t limit[2] = {now.cut_client_at, now.cut_server_at};
        if (now.cuts != cuts_done) {
            for (connection& c : conns) c.reset();
            cuts_done = now.cuts;
        }
        for (connection& c : conns) {
            if (c.garbage || c.closing) continue;
            if (c.carried[0] >= limit[0] || c.carried[1] >= limit[1]) c.reset();
        }
        std::erase_if(conns, [](const connection& c) { return c.gone(); });
        open_ = conns.size();
        {
            std::lock_guard lock(mutex_);
            applied_ = generation;
        }
        applied_cv_.notify_all();

        // What to wait for: a control call, a new connection, and per connection each side's
        // readiness for what it has to do next.
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<std::pair<connection*, int>> owners{{nullptr, 0}, {nullptr, 0}};
        for (connection& c : conns) {
            if (c.garbage) {
                fds.push_back({c.fd[0], POLLIN, 0});
                owners.emplace_back(&c, 0);
                continue;
            }
            if (now.how == mode::stall) continue;
            for (int i = 0; i < 2; ++i) {
                if (c.fd[i] < 0) continue;
                short events = 0;
                if (!c.closing && !c.eof[i] && c.out[1 - i].empty()) events |= POLLIN;
                if (!c.out[i].empty()) events |= POLLOUT;
                if (events == 0) continue;
                fds.push_back({c.fd[i], events, 0});
                owners.emplace_back(&c, i);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }

        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0) break;
                ++accepted_;
                if (now.how == mode::refuse) {
                    close_reset(client);
                    continue;
                }
                connection c;
                c.fd[0] = client;
                if (now.how == mode::garbage) {
                    c.garbage = true;
                    const std::string& g = garbage_bytes();
                    [[maybe_unused]] const ssize_t n =
                        send(client, g.data(), g.size(), MSG_NOSIGNAL);
                } else {
                    c.fd[1] = connect_loopback(target_port_);
                    if (c.fd[1] < 0) {
                        close_reset(client);
                        continue;
                    }
                }
                conns.push_back(std::move(c));
            }
        }

        for (std::size_t k = 2; k < fds.size(); ++k) {
            const short revents = fds[k].revents;
            if (revents == 0) continue;
            connection& c = *owners[k].first;
            const int i = owners[k].second;
            if (c.fd[i] < 0) continue;
            if (c.garbage) {
                // Whatever the client says is dropped; its end ends the connection.
                const ssize_t n = recv(c.fd[0], buf.data(), buf.size(), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_plain(c.fd[0]);
                continue;
            }
            if ((fds[k].events & POLLOUT) && (revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t n = send(c.fd[i], c.out[i].data(), c.out[i].size(), MSG_NOSIGNAL);
                if (n > 0) {
                    c.out[i].erase(0, static_cast<std::size_t>(n));
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    c.failed = true;
                }
            }
            if ((fds[k].events & POLLIN) && (revents & (POLLIN | POLLERR | POLLHUP)) && !c.failed) {
                const ssize_t n = recv(c.fd[i], buf.data(), buf.size(), 0);
                if (n > 0) {
                    const std::size_t take =
                        std::min(static_cast<std::size_t>(n), limit[i] - c.carried[i]);
                    c.out[1 - i].append(buf.data(), take);
                    c.carried[i] += take;
                    (i == 1 ? server_bytes_ : client_bytes_) += take;
                    if (c.carried[i] >= limit[i]) {
                        close_reset(c.fd[i]);
                        c.closing = true;
                    }
                } else if (n == 0) {
                    c.eof[i] = true;
                } else if (errno != EAGAIN && errno != EINTR) {
                    c.failed = true;
                }
            }
        }

        for (connection& c : conns) {
            if (c.garbage) continue;
            if (c.failed) {
                c.reset();
                continue;
            }
            if (c.closing) {
                for (int& fd : c.fd) {
                    const int side = static_cast<int>(&fd - c.fd);
                    if (fd >= 0 && c.out[side].empty()) close_plain(fd);
                }
                continue;
            }
            // An end from one side is passed on once everything before it has gone out.
            for (int i = 0; i < 2; ++i) {
                if (c.eof[1 - i] && c.out[i].empty() && !c.shut[i]) {
                    shutdown(c.fd[i], SHUT_WR);
                    c.shut[i] = true;
                }
            }
            if (c.shut[0] && c.shut[1]) {
                close_plain(c.fd[0]);
                close_plain(c.fd[1]);
            }
        }
        std::erase_if(conns, [](const connection& c) { return c.gone(); });
        open_ = conns.size();
    }

    for (connection& c : conns) c.reset();
    open_ = 0;
}

}  // namespace vorn::test
