#include "ssh/ssh_library.h"

#include <libssh/libssh.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::ssh {
namespace {

using clock_type = std::chrono::steady_clock;

// Connecting, key exchange and authentication share one budget; one command gets its own.
constexpr auto open_budget = std::chrono::seconds(10);
constexpr auto exec_budget = std::chrono::seconds(15);
// How long one read waits before stderr is drained and the deadline looked at again.
constexpr int read_slice_ms = 200;
// OpenSSH ends keyboard-interactive with an empty round; a server that keeps asking is refused.
constexpr int max_kbdint_rounds = 8;

struct session_deleter {
    void operator()(ssh_session s) const { ssh_free(s); }
};
struct channel_deleter {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using session_ptr = std::unique_ptr<ssh_session_struct, session_deleter>;
using channel_ptr = std::unique_ptr<ssh_channel_struct, channel_deleter>;

// One open session. Its own mutex serialises the network work on it, so the table's mutex is
// never held across I/O and two sessions run side by side.
struct remote_session {
    std::mutex mutex;
    session_ptr ssh;
    std::string output;  // the text handed out by the latest command
};

struct session_table {
    std::mutex mutex;
    std::map<std::int32_t, std::shared_ptr<remote_session>> sessions;
    std::int32_t last_handle = 0;
};

session_table& table() {
    static session_table t;
    return t;
}

std::once_flag library_once;

void init_library_once() {
    std::call_once(library_once, [] { ::ssh_init(); });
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

int remaining_ms(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return static_cast<int>(left.count());
}

// The known_hosts file OpenSSH uses for this user. libssh resolves "~" through the password
// database only, so $HOME is honoured here first: that keeps a relocated home (and the tests'
// temporary one) working.
std::string known_hosts_path() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            home = found->pw_dir;
        }
    }
    if (home.empty()) return {};
    return home + "/.ssh/known_hosts";
}

bool ensure_parent_directory(const std::string& file) {
    const std::string dir = file.substr(0, file.rfind('/'));
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    return mkdir(dir.c_str(), 0700) == 0;
}

// Trust on first use, like OpenSSH's accept-new: a new host is recorded, a recorded host must
// present the same key. A changed key, a key of another type or a file we cannot read refuses
// the connection, and the recorded key is never replaced.
bool host_is_trusted(ssh_session s, const std::string& known_hosts) {
    // libssh reports an existing but unreadable file as missing; recording would then hide it.
    if (access(known_hosts.c_str(), F_OK) == 0 && access(known_hosts.c_str(), R_OK) != 0) {
        return false;
    }
    bool trusted = false;
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK:
            trusted = true;
            break;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            trusted =
                ensure_parent_directory(known_hosts) && ssh_session_update_known_hosts(s) == SSH_OK;
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
        case SSH_KNOWN_HOSTS_ERROR:
            trusted = false;
            break;
    }
    return trusted;
}

bool answer_kbdint(ssh_session s, const char* password, clock_type::time_point deadline) {
    int rc = SSH_AUTH_INFO;
    for (int round = 0; round < max_kbdint_rounds && rc == SSH_AUTH_INFO; ++round) {
        rc = limit_to(s, deadline) ? ssh_userauth_kbdint(s, nullptr, nullptr) : SSH_AUTH_ERROR;
        // Every prompt gets the password the operator typed; an empty round just continues.
        const int prompts = rc == SSH_AUTH_INFO ? ssh_userauth_kbdint_getnprompts(s) : 0;
        for (int i = 0; i < prompts && rc == SSH_AUTH_INFO; ++i) {
            if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password) < 0) {
                rc = SSH_AUTH_ERROR;
            }
        }
    }
    return rc == SSH_AUTH_SUCCESS;
}

// Password, or keyboard-interactive answered with the same password where that is what the
// server offers. Keys and agents are never tried: the operator typed a password.
bool authenticate(ssh_session s, const char* password, clock_type::time_point deadline) {
    if (!limit_to(s, deadline)) return false;
    const int none = ssh_userauth_none(s, nullptr);
    if (none == SSH_AUTH_SUCCESS) return true;
    if (none == SSH_AUTH_ERROR) return false;
    const int methods = ssh_userauth_list(s, nullptr);
    bool ok = false;
    if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0 && limit_to(s, deadline)) {
        ok = ssh_userauth_password(s, nullptr, password) == SSH_AUTH_SUCCESS;
    }
    if (!ok && (methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
        ok = answer_kbdint(s, password, deadline);
    }
    return ok;
}

session_ptr connect_and_authenticate(const char* host, int port, const char* user,
                                     const char* password) {
    const auto deadline = clock_type::now() + open_budget;
    session_ptr s(ssh_new());
    if (!s) return nullptr;
    const std::string known_hosts = known_hosts_path();
    int no = 0;
    int yes = 1;
    const bool configured =
        !known_hosts.empty() &&
        ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_HOST, host) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) == SSH_OK &&
        // After the host: libssh takes a "user@" prefix of the host as the user otherwise.
        ssh_options_set(s.get(), SSH_OPTIONS_USER, user) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_PUBKEY_AUTH, &no) == SSH_OK &&
        ssh_options_set(s.get(), SSH_OPTIONS_GSSAPI_AUTH, &no) == SSH_OK &&
        // Small request/answer packets: waiting for Nagle only adds latency to every step.
        ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &yes) == SSH_OK &&
        limit_to(s.get(), deadline);
    bool connected = configured && ssh_connect(s.get()) == SSH_OK;
    const bool ready = connected && host_is_trusted(s.get(), known_hosts) &&
                       authenticate(s.get(), password, deadline);
    if (!ready) {
        if (connected) ssh_disconnect(s.get());
        s.reset();
    }
    return s;
}

// Reads stdout to its end within the deadline; stderr is read too (so the window keeps moving)
// and dropped.
bool read_to_end(ssh_channel ch, std::string& out, clock_type::time_point deadline) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left <= 0) return false;
        const int n =
            ssh_channel_read_timeout(ch, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                     0, std::min(left, read_slice_ms));
        if (n == SSH_ERROR) return false;
        if (n > 0) out.append(buffer.data(), static_cast<std::size_t>(n));
        int drained = 0;
        do {
            drained = ssh_channel_read_nonblocking(ch, buffer.data(),
                                                   static_cast<std::uint32_t>(buffer.size()), 1);
        } while (drained > 0);
        if (drained == SSH_ERROR) return false;
        if (ssh_channel_is_eof(ch) != 0) return true;
        if (ssh_channel_is_closed(ch) != 0) return false;
    }
}

const char* exec_on(remote_session& rs, const char* command, std::int32_t* status) {
    ssh_session s = rs.ssh.get();
    const auto deadline = clock_type::now() + exec_budget;
    rs.output.clear();
    if (!limit_to(s, deadline)) return nullptr;
    channel_ptr ch(ssh_channel_new(s));
    if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK) return nullptr;
    std::string out;
    bool ok = limit_to(s, deadline) && ssh_channel_request_exec(ch.get(), command) == SSH_OK &&
              read_to_end(ch.get(), out, deadline);
    if (ok && status != nullptr && limit_to(s, deadline)) {
        const int exit_status = ssh_channel_get_exit_status(ch.get());
        if (exit_status >= 0) *status = exit_status;
    }
    if (ssh_channel_is_closed(ch.get()) == 0) {
        ssh_channel_send_eof(ch.get());
        ssh_channel_close(ch.get());
    }
    if (!ok) return nullptr;
    // The caller sees a C text: output holding a zero byte ends there.
    rs.output = std::move(out);
    return rs.output.c_str();
}

std::shared_ptr<remote_session> find_session(std::int32_t handle) {
    session_table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.sessions.find(handle);
    return it == t.sessions.end() ? nullptr : it->second;
}

std::int32_t add_session(session_ptr s) {
    auto rs = std::make_shared<remote_session>();
    rs->ssh = std::move(s);
    session_table& t = table();
    std::lock_guard lock(t.mutex);
    // Handles count up from 1 and skip any still in use after wrapping round.
    std::int32_t handle = t.last_handle;
    do {
        handle = handle >= std::numeric_limits<std::int32_t>::max() ? 1 : handle + 1;
    } while (t.sessions.count(handle) != 0);
    t.last_handle = handle;
    t.sessions.emplace(handle, std::move(rs));
    return handle;
}

}  // namespace

std::int32_t ssh_init(std::int32_t) {
    try {
        init_library_once();
    } catch (...) {
        return -1;
    }
    return 0;
}

std::int32_t ssh_open(const char* host, std::int32_t port, const char* user, const char* password) {
    std::int32_t handle = 0;
    if (host == nullptr || user == nullptr || password == nullptr || host[0] == '\0' ||
        user[0] == '\0' || port < 1 || port > 65535) {
        return handle;
    }
    try {
        init_library_once();
        session_ptr s = connect_and_authenticate(host, port, user, password);
        if (s) handle = add_session(std::move(s));
    } catch (...) {
        handle = 0;
    }
    return handle;
}

const char* ssh_channel_exec(std::int32_t session, const char* command, std::int32_t* status) {
    const char* result = nullptr;
    if (command == nullptr) return result;
    try {
        if (auto rs = find_session(session)) {
            std::lock_guard lock(rs->mutex);
            result = exec_on(*rs, command, status);
        }
    } catch (...) {
        result = nullptr;
    }
    return result;
}

std::int32_t ssh_close(std::int32_t session, const char*) {
    try {
        std::shared_ptr<remote_session> rs;
        {
            session_table& t = table();
            std::lock_guard lock(t.mutex);
            const auto it = t.sessions.find(session);
            if (it == t.sessions.end()) return 0;
            rs = std::move(it->second);
            t.sessions.erase(it);
        }
        // Waits for a command still running on this session before the disconnect.
        std::lock_guard lock(rs->mutex);
        ssh_disconnect(rs->ssh.get());
        rs->ssh.reset();
        rs->output.clear();
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace vorn::ssh

namespace vorn {
namespace {
ssh_entry_points real_entry_points() {
    return ssh_entry_points{.init = ssh::ssh_init,
                            .open = ssh::ssh_open,
                            .channel_exec = ssh::ssh_channel_exec,
                            .close = ssh::ssh_close};
}
}  // namespace

ssh_entry_points& ssh_api() {
    static ssh_entry_points api = real_entry_points();
    return api;
}

void reset_ssh_api() { ssh_api() = real_entry_points(); }

}  // namespace vorn
