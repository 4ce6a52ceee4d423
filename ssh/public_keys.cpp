#include "ssh/public_keys.h"

#include "ssh/known_hosts.h"
#include "ssh/unique_fd.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vorn::ssh {
namespace {

// Nothing may ask for a passphrase on a terminal: a key that needs one we do not have is skipped.
int refuse_to_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

bool closed(ssh_session s) {
    return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s) == 0;
}

// Our own connection to the agent at `path`; the reason when there is none. libssh would only
// say that no key was accepted.
unique_fd connect_agent(const char* path, std::string& problem) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        problem = "SSH_AUTH_SOCK is too long a path";
        return unique_fd();
    }
    std::strcpy(address.sun_path, path);
    // Non-blocking, so an agent that no longer accepts (its queue full) cannot hold the connect.
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        problem = std::string("socket: ") + std::strerror(errno);
        return unique_fd();
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        problem = std::string("the ssh-agent named by SSH_AUTH_SOCK (") + path + ") " +
                  (errno == EAGAIN ? std::string("does not accept connections")
                                   : "is not running: " + std::string(std::strerror(errno)));
        return unique_fd();
    }
    // libssh reads the agent's answers expecting a blocking socket.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        problem = std::string("ssh-agent socket: ") + std::strerror(errno);
        return unique_fd();
    }
    return fd;
}

// Shuts the agent's socket down at the deadline unless stopped first. libssh reads the agent
// blocking (and polls without a timeout when a read would block), so no timeout of ours reaches
// it; after shutdown(2) its read returns at once and the agent's part of the login ends.
class agent_watchdog {
  public:
    agent_watchdog(int fd, clock_type::time_point deadline)
        : fd_(fd), thread_([this, deadline] { watch(deadline); }) {}
    ~agent_watchdog() { stop(); }
    agent_watchdog(const agent_watchdog&) = delete;
    agent_watchdog& operator=(const agent_watchdog&) = delete;

    // Ends the watch; true when the deadline came first and the socket was shut down.
    bool stop() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

  private:
    void watch(clock_type::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
            ::shutdown(fd_, SHUT_RDWR);
            fired_ = true;
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;  // last: it starts once everything above is set
};

// SIGPIPE held back on this thread while libssh writes to a socket we may shut down: the write
// then fails with EPIPE instead of ending the process. One that arrived meanwhile is taken.
class sigpipe_held {
  public:
    sigpipe_held() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~sigpipe_held() {
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_held(const sigpipe_held&) = delete;
    sigpipe_held& operator=(const sigpipe_held&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

struct agent_result {
    int rc = SSH_AUTH_DENIED;
    std::string problem;  // the agent could not be reached: nothing was tried
    std::string late;     // the deadline came while libssh was still at it: why, for the log
};

// The agent's keys through our own connection to it, bounded by `deadline`.
agent_result agent_login(ssh_session s, const char* path, clock_type::time_point deadline) {
    agent_result result;
    std::string& problem = result.problem;
    unique_fd fd = connect_agent(path, problem);
    if (!fd) return result;
    // Our own handle on the socket: libssh owns `fd` from here and closes it with the session.
    const unique_fd watched(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!watched) {
        problem = std::string("ssh-agent socket: ") + std::strerror(errno);
        return result;
    }
    if (ssh_set_agent_socket(s, fd.get()) != SSH_OK) {
        problem = std::string("libssh did not take the ssh-agent's socket: ") + ssh_get_error(s);
        return result;
    }
    fd.release();
    const auto budget = std::chrono::duration<double>(deadline - clock_type::now()).count();
    bool late = false;
    {
        const sigpipe_held held;
        agent_watchdog watchdog(watched.get(), deadline);
        result.rc = ssh_userauth_agent(s, nullptr);
        late = watchdog.stop();
    }
    if (late && result.rc != SSH_AUTH_SUCCESS) {
        char seconds[16];
        std::snprintf(seconds, sizeof seconds, "%.1f", budget);
        result.late = std::string("the ssh-agent at SSH_AUTH_SOCK (") + path +
                      ") did not answer within " + seconds + " s; its keys were not used";
    }
    return result;
}

}  // namespace

std::string joined(const std::vector<std::string>& items) {
    if (items.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return out;
}

std::string unprotected_key_reason(const std::string& path, unsigned owner, unsigned mode,
                                   unsigned we) {
    if (owner != we || (mode & 077) == 0) return {};
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return path + " is an UNPROTECTED PRIVATE KEY FILE (mode " + octal +
           ", others may read it), not used; chmod 600 it";
}

key_attempt try_public_keys(ssh_session s, bool use_agent,
                            const std::vector<std::string>& identity_files,
                            const std::string& passphrase, clock_type::time_point deadline) {
    key_attempt result;
    auto outcome = [&](int rc, const std::string& what) {
        if (rc == SSH_AUTH_SUCCESS) result.accepted = true;
        // libssh's agent loop can end "denied" on a link the server already closed.
        if (rc != SSH_AUTH_SUCCESS && closed(s)) {
            result.hung_up = true;
            result.passed.push_back("the server closed the connection after " + what);
        }
        return result.accepted || result.hung_up;
    };

    const char* agent = std::getenv("SSH_AUTH_SOCK");
    if (use_agent && agent != nullptr && agent[0] != '\0') {
        // The agent gets half of the keys' time, so the files still have theirs when it hangs.
        const auto agent_deadline = clock_type::now() + (deadline - clock_type::now()) / 2;
        if (limit_to(s, deadline)) {
            agent_result tried = agent_login(s, agent, agent_deadline);
            if (!tried.problem.empty()) {
                result.passed.push_back(std::move(tried.problem));
            } else {
                // A server that hung up meanwhile is the reason, whatever the agent did.
                if (tried.late.empty()) result.offered.push_back("the ssh-agent's keys");
                if (outcome(tried.rc, "the ssh-agent's keys")) return result;
                if (!tried.late.empty()) result.passed.push_back(std::move(tried.late));
            }
        }
    }

    for (const std::string& path : identity_files) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (std::string why = unprotected_key_reason(path, info.st_uid, info.st_mode, getuid());
            !why.empty()) {
            result.unprotected = true;
            result.passed.push_back(std::move(why));
            continue;
        }
        ssh_key raw = nullptr;
        const char* secret = passphrase.empty() ? nullptr : passphrase.c_str();
        if (ssh_pki_import_privkey_file(path.c_str(), secret, refuse_to_prompt, nullptr, &raw) !=
                SSH_OK ||
            raw == nullptr) {
            result.passed.push_back(path +
                                    " cannot be opened (encrypted with another passphrase than "
                                    "the typed password, or not a private key)");
            continue;
        }
        const key_ptr key(raw);
        if (!limit_to(s, deadline)) break;
        const std::string label = path + " (" + ssh_key_type_to_char(ssh_key_type(raw)) + " " +
                                  key_fingerprint(raw) + ")";
        result.offered.push_back(label);
        if (outcome(ssh_userauth_publickey(s, nullptr, raw), label)) return result;
    }
    return result;
}

}  // namespace vorn::ssh
