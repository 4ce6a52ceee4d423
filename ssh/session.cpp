#include "ssh/session.h"

#include "ssh/known_hosts.h"
#include "ssh/server_hello.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::ssh {
namespace {

using clock_type = std::chrono::steady_clock;

// Resolving, connecting, key exchange and login share one budget; one command gets its own.
constexpr auto open_budget = std::chrono::seconds(10);
constexpr auto exec_budget = std::chrono::seconds(15);
// How long one read waits before the other stream and the deadline are looked at again.
constexpr int read_slice_ms = 200;
// OpenSSH ends keyboard-interactive with an empty round; a server that keeps asking is refused.
constexpr int max_kbdint_rounds = 8;
// Host key algorithms we accept, strongest first; the ones recorded for a host go in front.
constexpr const char* default_host_key_algorithms[] = {"ssh-ed25519",         "ecdsa-sha2-nistp521",
                                                       "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                                       "rsa-sha2-512",        "rsa-sha2-256"};

struct session_deleter {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct channel_deleter {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct addrinfo_deleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using session_ptr = std::unique_ptr<ssh_session_struct, session_deleter>;
using channel_ptr = std::unique_ptr<ssh_channel_struct, channel_deleter>;
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

// A socket we own until libssh takes it.
class unique_fd {
  public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

struct step_result {
    failure why = failure::none;
    std::string detail;
};

step_result fail(failure why, std::string detail) { return {why, std::move(detail)}; }

int remaining_ms(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Points libssh's blocking calls at what is left of a deadline; false once nothing is left.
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

// What went wrong inside libssh, as one of our reasons.
step_result library_failure(ssh_session s, clock_type::time_point deadline, const char* doing) {
    std::string detail = std::string(doing) + ": " + ssh_get_error(s);
    if (remaining_ms(deadline) <= 50) return fail(failure::timed_out, std::move(detail));
    if ((ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s) == 0) {
        return fail(failure::connection_lost, std::move(detail));
    }
    return fail(failure::protocol_error, std::move(detail));
}

// --- name lookup -------------------------------------------------------------------------------

// Shared between the caller and the lookup thread: whoever finishes last frees it, so giving up
// on a resolver that does not answer leaks nothing and never blocks.
struct lookup_state {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int rc = 0;
    addrinfo_ptr addresses;
};

struct lookup_result {
    addrinfo_ptr addresses;
    step_result status;
};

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

// --- TCP connect -------------------------------------------------------------------------------

struct connect_result {
    unique_fd fd;
    step_result status;
};

// Tries each address in turn with what is left of the budget; the first that answers wins.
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

// --- known_hosts -------------------------------------------------------------------------------

// The home OpenSSH would use for this user: $HOME first, then the password database. That keeps a
// relocated home (and the tests' temporary one) working; what lies inside it is opened with
// open_in, so another user's links there are never followed.
std::string home_directory() {
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') return env;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

// "user bob (uid 1001)", or "uid 1001" for a number without a name.
std::string user_label(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const std::string number = "uid " + std::to_string(uid);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return std::string("user ") + found->pw_name + " (" + number + ")";
    }
    return number;
}

// A file or directory opened inside a directory we hold open.
struct opened_entry {
    unique_fd fd;
    int error = 0;        // errno when it could not be opened
    std::string refusal;  // set when it is a link we do not follow
};

// Opens `name` in `dir` without following a link that another user made. Root run with another
// user's HOME (sudo -E keeps it) would otherwise append to whatever root-only file that user's
// link names. A link of our own is followed only from a directory of ours that nobody else may
// write, so it cannot be swapped between the look and the open.
opened_entry open_in(int dir, const char* name, int flags, mode_t mode = 0) {
    opened_entry result;
    result.fd.reset(::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (result.fd.get() >= 0) return result;
    result.error = errno;
    // A link gives ELOOP, or ENOTDIR where a directory was asked for.
    struct stat link {};
    struct stat parent {};
    if (fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        fstat(dir, &parent) != 0) {
        return result;
    }
    if (link.st_uid != geteuid()) {
        result.refusal =
            std::string(name) + " is a link made by " + user_label(link.st_uid) + ", not followed";
        return result;
    }
    if (parent.st_uid != geteuid() || (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        result.refusal =
            std::string(name) + " is a link in a directory that others may write, not followed";
        return result;
    }
    result.fd.reset(::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY, mode));
    result.error = result.fd.get() >= 0 ? 0 : errno;
    return result;
}

struct known_hosts_file {
    std::string home;
    std::string path;
    std::string text;
    std::string passed_over;  // why the file was not read (a link not followed), for the notice
};

// Reads the whole file. A file that exists but cannot be read refuses the connection: treating it
// as empty would record the host again and hide whatever it holds. A link that is not followed
// counts as no file, as it does for OpenSSH's home; the host is then not recorded there either.
step_result read_known_hosts(known_hosts_file& file) {
    file.home = home_directory();
    if (file.home.empty()) return fail(failure::known_hosts_unreadable, "no home directory");
    file.path = file.home + "/.ssh/known_hosts";
    const unique_fd home(::open(file.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.get() < 0) {
        if (errno == ENOENT) return {};
        return fail(failure::known_hosts_unreadable, file.home + ": " + std::strerror(errno));
    }
    const opened_entry dir = open_in(home.get(), ".ssh", O_RDONLY | O_DIRECTORY);
    if (!dir.refusal.empty()) {
        file.passed_over = dir.refusal;
        return {};
    }
    if (dir.fd.get() < 0) {
        if (dir.error == ENOENT) return {};
        return fail(failure::known_hosts_unreadable,
                    file.home + "/.ssh: " + std::strerror(dir.error));
    }
    const opened_entry known = open_in(dir.fd.get(), "known_hosts", O_RDONLY | O_NONBLOCK);
    if (!known.refusal.empty()) {
        file.passed_over = known.refusal;
        return {};
    }
    if (known.fd.get() < 0) {
        if (known.error == ENOENT) return {};
        return fail(failure::known_hosts_unreadable, file.path + ": " + std::strerror(known.error));
    }
    struct stat info {};
    if (fstat(known.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(failure::known_hosts_unreadable, file.path + ": not a regular file");
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(known.fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(failure::known_hosts_unreadable, file.path + ": " + std::strerror(errno));
        }
        file.text.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

// Why `fd` is no place for us to write, or nothing: it must belong to the user we run as.
std::string foreign_owner(int fd, const std::string& what) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return what + ": " + std::strerror(errno);
    if (info.st_uid != geteuid()) return what + " belongs to " + user_label(info.st_uid);
    return {};
}

// Appends one line in OpenSSH's format; what stopped it comes back as the reason. ~/.ssh is
// created 0700 and the file 0600 when missing; O_APPEND keeps a concurrent writer's lines whole.
// Nothing is created or written in a directory, or through a link, that another user owns.
std::string record_host(const known_hosts_file& file, const std::string& name, ssh_key key) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || base64 == nullptr) {
        return "cannot encode the server's key";
    }
    // A last line without its end gets one first, so two entries never run together.
    std::string line = !file.text.empty() && file.text.back() != '\n' ? "\n" : "";
    line += name + " " + ssh_key_type_to_char(ssh_key_type(key)) + " " + base64 + "\n";
    ssh_string_free_char(base64);

    const unique_fd home(::open(file.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.get() < 0) return file.home + ": " + std::strerror(errno);
    opened_entry dir = open_in(home.get(), ".ssh", O_RDONLY | O_DIRECTORY);
    if (dir.fd.get() < 0 && dir.refusal.empty() && dir.error == ENOENT) {
        if (std::string why = foreign_owner(home.get(), file.home); !why.empty()) {
            return why + ", so .ssh is not created there";
        }
        if (mkdirat(home.get(), ".ssh", 0700) != 0 && errno != EEXIST) {
            return file.home + "/.ssh: " + std::strerror(errno);
        }
        dir = open_in(home.get(), ".ssh", O_RDONLY | O_DIRECTORY);
    }
    if (!dir.refusal.empty()) return dir.refusal;
    if (dir.fd.get() < 0) return file.home + "/.ssh: " + std::strerror(dir.error);
    if (std::string why = foreign_owner(dir.fd.get(), file.home + "/.ssh"); !why.empty()) {
        return why;
    }

    opened_entry known = open_in(dir.fd.get(), "known_hosts", O_WRONLY | O_APPEND | O_NONBLOCK);
    if (known.fd.get() < 0 && known.refusal.empty() && known.error == ENOENT) {
        known.fd.reset(::openat(
            dir.fd.get(), "known_hosts",
            O_WRONLY | O_APPEND | O_NONBLOCK | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
            0600));
        known.error = known.fd.get() >= 0 ? 0 : errno;
    }
    if (!known.refusal.empty()) return known.refusal;
    if (known.fd.get() < 0) return std::strerror(known.error);
    struct stat info {};
    if (fstat(known.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    if (std::string why = foreign_owner(known.fd.get(), "the file"); !why.empty()) return why;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(known.fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::strerror(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// --- host certificates -------------------------------------------------------------------------

enum class certificate_offer { offered, not_offered, unknown };

// libssh 0.10 leaves the certificate algorithms out of the key exchange, so a host certificate
// never reaches us. Whether the server has one is read from its KEXINIT, which it sends in clear
// before any key is exchanged, on a second short connection. Someone in the middle can hide the
// offer; we then see what OpenSSH sees from a server that offers plain keys only.
certificate_offer probe_certificate_offer(const addrinfo* addresses,
                                          clock_type::time_point deadline, std::string& detail) {
    connect_result connected = connect_any(addresses, deadline);
    if (connected.status.why != failure::none) {
        detail = connected.status.detail;
        return certificate_offer::unknown;
    }
    const int fd = connected.fd.get();
    static constexpr std::string_view banner = "SSH-2.0-vorn_guard\r\n";
    if (::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(banner.size())) {
        detail = std::string("send: ") + std::strerror(errno);
        return certificate_offer::unknown;
    }
    std::string received;
    char buffer[4096];
    for (;;) {
        const server_hello hello = read_server_hello(received);
        if (hello.status == server_hello::state::complete) {
            return offers_host_certificate(hello.host_key_algorithms)
                       ? certificate_offer::offered
                       : certificate_offer::not_offered;
        }
        if (hello.status == server_hello::state::malformed) {
            detail = hello.problem;
            return certificate_offer::unknown;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = 0;
        do {
            rc = poll(&p, 1, remaining_ms(deadline));
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            detail = rc == 0 ? "no key exchange offer in time" : std::strerror(errno);
            return certificate_offer::unknown;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            detail = n == 0 ? "the server closed the connection" : std::strerror(errno);
            return certificate_offer::unknown;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// The host key algorithms to offer: those of keys recorded for this host first, as OpenSSH does,
// so a server with several keys shows the one we know.
std::string host_key_algorithms(const std::vector<std::string>& recorded_types) {
    std::vector<std::string> names;
    auto add = [&names](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const std::string& type : recorded_types) {
        if (type == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        } else if (std::find_if(std::begin(default_host_key_algorithms),
                                std::end(default_host_key_algorithms), [&](const char* a) {
                                    return type == a;
                                }) != std::end(default_host_key_algorithms)) {
            add(type);
        }
    }
    for (const char* name : default_host_key_algorithms) add(name);
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + name;
    return list;
}

// Checks the server's key as OpenSSH would and records a new host. A key that could only be
// vouched for by a certificate is refused, since we cannot see one (see certificate_lines).
// What did not stop the login but should be known (the host not recorded) goes to `notice`.
step_result verify_host_key(ssh_session s, const known_hosts_file& file,
                            const std::vector<known_host_entry>& entries, const std::string& name,
                            const std::string& bare_name, const addrinfo* addresses,
                            clock_type::time_point deadline, std::string& notice) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) {
        return fail(failure::protocol_error,
                    std::string("no server host key: ") + ssh_get_error(s));
    }
    const key_ptr key(raw);
    const host_key_verdict verdict = check_host_key(entries, name, bare_name, key.get());
    const certificate_lines lines = certificate_lines_for(entries, name, bare_name, key.get());
    const std::string no_certificates = std::string("libssh ") + ssh_version(0) +
                                        " cannot receive host certificates, so none is checked";
    if (verdict_depends_on_certificate(verdict, lines)) {
        std::string why;
        const certificate_offer offer = probe_certificate_offer(addresses, deadline, why);
        if (offer != certificate_offer::not_offered) {
            std::string detail =
                offer == certificate_offer::offered
                    ? std::string("the server offers a host certificate")
                    : "cannot tell whether the server offers a host certificate (" + why + ")";
            detail += lines.authority
                          ? " and " + file.path + " names a certificate authority for " + name
                          : " and " + file.path + " marks a key revoked for " + name +
                                " that may have signed it";
            return fail(failure::host_key_unverifiable, detail + "; " + no_certificates);
        }
    }
    const std::string also_authority =
        lines.authority ? " (a certificate authority is named for it too; " + no_certificates + ")"
                        : std::string();
    switch (verdict) {
        case host_key_verdict::known:
            return {};
        case host_key_verdict::new_host: {
            // As OpenSSH: a key that cannot be recorded is said so, and the login goes on.
            const std::string problem = record_host(file, name, key.get());
            if (!problem.empty()) {
                notice = (file.passed_over.empty()
                              ? std::string()
                              : file.path + " not read (" + file.passed_over + "); ") +
                         "the host key of " + name + " is not recorded in " + file.path + ": " +
                         problem;
            }
            return {};
        }
        case host_key_verdict::changed:
            return fail(failure::host_key_changed, "the host key for " + name +
                                                       " differs from the one in " + file.path +
                                                       also_authority);
        case host_key_verdict::revoked:
            return fail(failure::host_key_changed,
                        "the host key for " + name + " is marked revoked in " + file.path);
        case host_key_verdict::other_type:
            return fail(failure::host_key_other_type, name + " is recorded in " + file.path +
                                                          " with a key of another type" +
                                                          also_authority);
    }
    return fail(failure::protocol_error, "host key check");
}

// --- login -------------------------------------------------------------------------------------

step_result answer_kbdint(ssh_session s, const std::string& password,
                          clock_type::time_point deadline) {
    int rc = SSH_AUTH_INFO;
    for (int round = 0; round < max_kbdint_rounds && rc == SSH_AUTH_INFO; ++round) {
        if (!limit_to(s, deadline)) return fail(failure::timed_out, "keyboard-interactive");
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        // Every prompt gets the password the operator typed; an empty round just continues.
        const int prompts = rc == SSH_AUTH_INFO ? ssh_userauth_kbdint_getnprompts(s) : 0;
        for (int i = 0; i < prompts && rc == SSH_AUTH_INFO; ++i) {
            if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
                rc = SSH_AUTH_ERROR;
            }
        }
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return library_failure(s, deadline, "keyboard-interactive");
    return fail(failure::auth_failed, "keyboard-interactive was not accepted");
}

// Password, or keyboard-interactive answered with the same password where that is what the
// server offers. Keys and agents are never tried: the operator typed a password.
step_result authenticate(ssh_session s, const std::string& password,
                         clock_type::time_point deadline) {
    if (!limit_to(s, deadline)) return fail(failure::timed_out, "login");
    const int none = ssh_userauth_none(s, nullptr);
    if (none == SSH_AUTH_SUCCESS) return {};
    if (none == SSH_AUTH_ERROR) return library_failure(s, deadline, "login");
    const int methods = ssh_userauth_list(s, nullptr);
    step_result result = fail(failure::auth_failed,
                              "the server offers neither password nor "
                              "keyboard-interactive login");
    if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
        if (!limit_to(s, deadline)) return fail(failure::timed_out, "password login");
        const int rc = ssh_userauth_password(s, nullptr, password.c_str());
        if (rc == SSH_AUTH_SUCCESS) return {};
        result = rc == SSH_AUTH_ERROR ? library_failure(s, deadline, "password login")
                                      : fail(failure::auth_failed, "password not accepted");
        if (rc == SSH_AUTH_ERROR) return result;
    }
    if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) result = answer_kbdint(s, password, deadline);
    return result;
}

// --- commands ----------------------------------------------------------------------------------

// Appends what fits below the bound; the rest is read and dropped.
void keep_bounded(std::string& kept, const char* data, int n) {
    if (n <= 0) return;
    const std::size_t room = max_kept_output - std::min(kept.size(), max_kept_output);
    kept.append(data, std::min(room, static_cast<std::size_t>(n)));
}

// The socket's identity, taken when we create it: libssh closes a socket it was handed when the
// connection breaks under it, and by then the number may belong to another file.
ino_t inode_of(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Called once libssh is done with the socket (the session freed): closes it only if the number
// still names our socket, and otherwise lets it go without touching whatever holds it now.
void close_if_still_ours(unique_fd& fd, ino_t inode) {
    struct stat info {};
    if (fd.get() >= 0 &&
        (fstat(fd.get(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_ino != inode)) {
        fd.release();
    }
    fd.reset();
}

class libssh_session final : public session {
  public:
    libssh_session(unique_fd socket, ino_t inode, session_ptr s)
        : socket_(std::move(socket)), inode_(inode), ssh_(std::move(s)) {}
    ~libssh_session() override {
        ssh_disconnect(ssh_.get());
        ssh_.reset();
        close_if_still_ours(socket_, inode_);
    }

    command_result channel_exec(const std::string& command) override {
        std::lock_guard lock(mutex_);
        return exec(command, nullptr);
    }
    command_result channel_exec(const std::string& command, const exec_input& input) override {
        std::lock_guard lock(mutex_);
        return exec(command, &input);
    }

  private:
    command_result exec(const std::string& command, const exec_input* input);
    // Reads both streams until the channel's end, writing `input` (if any) once it is due;
    // false (with the reason set) otherwise.
    bool read_to_end(ssh_channel ch, command_result& result, std::string& error_head,
                     const exec_input* input, bool& asked_again, clock_type::time_point deadline);

    std::mutex mutex_;
    // Closed by us after the session is freed, unless libssh already closed it.
    unique_fd socket_;
    ino_t inode_;
    session_ptr ssh_;
};

// Writes the whole of `input` and then EOF; false when the channel would not take it.
bool write_input(ssh_channel ch, const exec_input& input) {
    std::size_t written = 0;
    while (written < input.bytes.size()) {
        const int n = ssh_channel_write(ch, input.bytes.data() + written,
                                        static_cast<std::uint32_t>(input.bytes.size() - written));
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return ssh_channel_send_eof(ch) == SSH_OK;
}

bool libssh_session::read_to_end(ssh_channel ch, command_result& result, std::string& error_head,
                                 const exec_input* input, bool& asked_again,
                                 clock_type::time_point deadline) {
    std::vector<char> buffer(64 * 1024);
    const auto size = static_cast<std::uint32_t>(buffer.size());
    bool input_due = input != nullptr;
    // On a terminal the end of input does not reach a reader that flushes it before asking
    // again, so its prompt after the answer, in the output, ends the command here.
    std::size_t answered_to = std::string::npos;
    for (;;) {
        if (input_due && (input->write_after.empty() ||
                          result.out.find(input->write_after) != std::string::npos ||
                          error_head.find(input->write_after) != std::string::npos)) {
            input_due = false;
            if (!write_input(ch, *input)) break;
            if (input->want_pty && !input->write_after.empty()) {
                answered_to = result.out.find(input->write_after);
                if (answered_to != std::string::npos) answered_to += input->write_after.size();
            }
        }
        if (answered_to != std::string::npos &&
            result.out.find(input->write_after, answered_to) != std::string::npos) {
            asked_again = true;
            result.detail = "the command asked for its input again";
            return true;
        }
        const int left = remaining_ms(deadline);
        if (left <= 0) {
            result.why = failure::timed_out;
            result.detail = "the command did not end within 15 s";
            return false;
        }
        const int n =
            ssh_channel_read_timeout(ch, buffer.data(), size, 0, std::min(left, read_slice_ms));
        if (n == SSH_ERROR) break;
        keep_bounded(result.out, buffer.data(), n);
        int drained = 0;
        do {
            drained = ssh_channel_read_nonblocking(ch, buffer.data(), size, 1);
            keep_bounded(error_head, buffer.data(), drained);
        } while (drained > 0);
        if (drained == SSH_ERROR) break;
        if (ssh_channel_is_eof(ch) != 0) return true;
        if (ssh_channel_is_closed(ch) != 0) break;
    }
    const step_result why = library_failure(ssh_.get(), deadline, "reading the command's output");
    result.why = why.why == failure::protocol_error ? failure::connection_lost : why.why;
    result.detail = why.detail;
    return false;
}

command_result libssh_session::exec(const std::string& command, const exec_input* input) {
    command_result result;
    ssh_session s = ssh_.get();
    const auto deadline = clock_type::now() + exec_budget;
    if (!limit_to(s, deadline)) {
        result.why = failure::timed_out;
        return result;
    }
    channel_ptr ch(ssh_channel_new(s));
    if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK) {
        const step_result why = library_failure(s, deadline, "opening a channel");
        result.why = why.why;
        result.detail = why.detail;
        return result;
    }
    std::string error_head;
    bool asked_again = false;
    // A plain terminal type: nothing on the server should colour or redraw what we read.
    bool ok = limit_to(s, deadline) &&
              (input == nullptr || !input->want_pty ||
               ssh_channel_request_pty_size(ch.get(), "dumb", 80, 24) == SSH_OK) &&
              ssh_channel_request_exec(ch.get(), command.c_str()) == SSH_OK;
    if (!ok) {
        const step_result why = library_failure(s, deadline, "starting the command");
        result.why = why.why;
        result.detail = why.detail;
    } else {
        ok = read_to_end(ch.get(), result, error_head, input, asked_again, deadline);
    }
    // A command that asked again is still running: it has no exit status to wait for.
    if (ok && !asked_again && limit_to(s, deadline)) {
        const int exit_status = ssh_channel_get_exit_status(ch.get());
        if (exit_status >= 0) result.exit_status = exit_status;
    }
    const std::size_t line_end = error_head.find_first_of("\r\n");
    result.error_line = error_head.substr(0, line_end);
    result.error_head = error_head.substr(0, max_kept_error_head);
    if (ssh_channel_is_closed(ch.get()) == 0) {
        ssh_channel_send_eof(ch.get());
        ssh_channel_close(ch.get());
    }
    return result;
}

// --- open --------------------------------------------------------------------------------------

std::once_flag library_once;

open_result refuse(step_result why) {
    open_result result;
    result.why = why.why;
    result.detail = std::move(why.detail);
    return result;
}

open_result open_session(const endpoint& where) {
    const auto deadline = clock_type::now() + open_budget;

    known_hosts_file file;
    if (step_result read = read_known_hosts(file); read.why != failure::none) return refuse(read);
    const std::vector<known_host_entry> entries = parse_known_hosts(file.text);
    const std::string name = host_entry_name(where.host, where.port);
    const std::string bare_name =
        where.port == 22 ? std::string() : host_entry_name(where.host, 22);

    lookup_result lookup = resolve(where.host, where.port, deadline);
    if (lookup.status.why != failure::none) return refuse(std::move(lookup.status));
    connect_result connected = connect_any(lookup.addresses.get(), deadline);
    if (connected.status.why != failure::none) return refuse(std::move(connected.status));

    session_ptr s(ssh_new());
    if (!s) return refuse(fail(failure::protocol_error, "cannot create a session"));
    int no = 0;
    int yes = 1;
    int port = where.port;
    socket_t fd = connected.fd.get();
    const ino_t inode = inode_of(fd);
    const std::string algorithms = host_key_algorithms(recorded_key_types(entries, name));
    const bool configured =
        ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        // The host stays set for the library's messages; the socket is ours, already connected.
        ssh_options_set(s.get(), SSH_OPTIONS_HOST, where.host.c_str()) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) == SSH_OK &&
        // After the host: libssh takes a "user@" prefix of the host as the user otherwise.
        ssh_options_set(s.get(), SSH_OPTIONS_USER, where.user.c_str()) == SSH_OK &&
        // Host keys are checked by us, never by the library's own known_hosts reading.
        ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_PUBKEY_AUTH, &no) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_GSSAPI_AUTH, &no) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &yes) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_FD, &fd) == SSH_OK;
    if (!configured) {
        step_result failed = fail(failure::protocol_error,
                                  std::string("session options: ") + ssh_get_error(s.get()));
        s.reset();
        close_if_still_ours(connected.fd, inode);
        return refuse(std::move(failed));
    }
    if (!limit_to(s.get(), deadline)) {
        s.reset();
        close_if_still_ours(connected.fd, inode);
        return refuse(fail(failure::timed_out, "connect"));
    }

    // The socket stays ours, and `s` goes before it, unless libssh closed it on a broken link.
    if (ssh_connect(s.get()) != SSH_OK) {
        step_result failed = library_failure(s.get(), deadline, "key exchange");
        s.reset();
        close_if_still_ours(connected.fd, inode);
        return refuse(std::move(failed));
    }

    std::string notice;
    step_result step = verify_host_key(s.get(), file, entries, name, bare_name,
                                       lookup.addresses.get(), deadline, notice);
    if (step.why == failure::none) step = authenticate(s.get(), where.password, deadline);
    if (step.why != failure::none) {
        ssh_disconnect(s.get());
        s.reset();
        close_if_still_ours(connected.fd, inode);
        return refuse(std::move(step));
    }
    open_result result;
    result.opened = std::make_unique<libssh_session>(std::move(connected.fd), inode, std::move(s));
    result.notice = std::move(notice);
    return result;
}

}  // namespace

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

void ssh_init() {
    std::call_once(library_once, [] { ::ssh_init(); });
}

open_result ssh_open(const endpoint& where) {
    if (where.host.empty() || where.user.empty() || where.port < 1 || where.port > 65535) {
        return refuse(
            fail(failure::invalid_request, "empty host or user, or port outside 1..65535"));
    }
    // The host name is written into known_hosts: anything beyond a name or an address (blanks,
    // line ends, pattern characters) could add or alter entries there.
    const bool plain_host = std::all_of(where.host.begin(), where.host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '%';
    });
    if (!plain_host || where.user.find('\0') != std::string::npos) {
        return refuse(fail(failure::invalid_request, "host is not a name or an address"));
    }
    ssh_init();
    try {
        return open_session(where);
    } catch (const std::exception& e) {
        return refuse(fail(failure::protocol_error, e.what()));
    }
}

}  // namespace vorn::ssh
