#include "ssh/session.h"

#include "ssh/deadline.h"
#include "ssh/host_key_check.h"
#include "ssh/client_config.h"
#include "ssh/connection.h"
#include "ssh/jump_hosts.h"
#include "ssh/known_hosts.h"
#include "ssh/public_keys.h"
#include "ssh/tcp_connect.h"
#include "ssh/unique_fd.h"
#include "ssh/user_files.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::ssh {
namespace {

// Resolving, connecting, key exchange and login share one budget; one command gets its own.
constexpr auto open_budget = std::chrono::seconds(10);
constexpr auto exec_budget = std::chrono::seconds(15);
// How long one read waits before the other stream and the deadline are looked at again.
constexpr int read_slice_ms = 200;
// OpenSSH ends keyboard-interactive with an empty round; a server that keeps asking is refused.
constexpr int max_kbdint_rounds = 8;
// Signature algorithms our own keys may use, strongest first; RSA only with SHA-2.
constexpr const char* user_key_algorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,"
    "rsa-sha2-256";

// --- login -------------------------------------------------------------------------------------

// `answered` says whether any prompt got the password: a server may let keyboard-interactive
// through without asking anything.
step_result answer_kbdint(ssh_session s, const std::string& password,
                          clock_type::time_point deadline, bool& answered) {
    answered = false;
    int rc = SSH_AUTH_INFO;
    for (int round = 0; round < max_kbdint_rounds && rc == SSH_AUTH_INFO; ++round) {
        if (!limit_to(s, deadline)) return fail(failure::timed_out, "keyboard-interactive");
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        // Every prompt gets the password the operator typed; an empty round just continues.
        const int prompts = rc == SSH_AUTH_INFO ? ssh_userauth_kbdint_getnprompts(s) : 0;
        for (int i = 0; i < prompts && rc == SSH_AUTH_INFO; ++i) {
            if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
                rc = SSH_AUTH_ERROR;
            } else {
                answered = true;
            }
        }
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return library_failure(s, deadline, "keyboard-interactive");
    return refused_login(login_refusal::password_rejected, "keyboard-interactive was not accepted");
}

// Which keys a login may use.
struct login_keys {
    bool use_agent = true;
    std::vector<std::string> files;  // the config's first, then the default files
};

// How the login went beyond its step result: what the server took, and whether keys ran it out
// of patience.
struct login_outcome {
    step_result status;
    login_method method = login_method::none;  // when status is none
    bool hung_up_during_keys = false;          // the server closed the link while keys were tried
    bool password_offered = false;             // it lists password or keyboard-interactive
};

// What the keys did, for a refusal's detail.
std::string keys_summary(const key_attempt& keys) {
    std::string out = "keys offered: " + joined(keys.offered);
    if (!keys.passed.empty()) out += "; " + joined(keys.passed);
    return out;
}

// Why a jump host is refused once no key got through: the password is the target's.
std::string hop_needs_key_reason(const key_attempt& keys) {
    return "accepts no key of ours; the typed password is not offered to jump hosts: give it a "
           "key (ssh-copy-id) or load one into the agent (" +
           keys_summary(keys) + ")";
}

// Public keys first where the server takes them (the agent's, then the files), then the password,
// or keyboard-interactive answered with the same password. `try_keys` false goes straight to the
// password, for a second connection after the keys used up the server's tries. `offer_password`
// false (a jump host) stops after the keys: the password may still open a key here, but it
// never goes to the server.
login_outcome authenticate(ssh_session s, const std::string& password, const login_keys& keys,
                           bool try_keys, bool offer_password, clock_type::time_point deadline) {
    login_outcome outcome;
    if (!limit_to(s, deadline)) {
        outcome.status = fail(failure::timed_out, "login");
        return outcome;
    }
    const int none = ssh_userauth_none(s, nullptr);
    if (none == SSH_AUTH_SUCCESS) return outcome;
    if (none == SSH_AUTH_ERROR) {
        outcome.status = library_failure(s, deadline, "login");
        return outcome;
    }
    const int methods = ssh_userauth_list(s, nullptr);
    outcome.password_offered =
        (methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) != 0;
    key_attempt tried;
    if (try_keys && (methods & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
        // The keys get half of what is left, so a server that goes quiet on them (or hangs up in
        // a way libssh only notices at the timeout) still leaves room for the password.
        const auto keys_deadline = clock_type::now() + (deadline - clock_type::now()) / 2;
        tried = try_public_keys(s, keys.use_agent, keys.files, password, keys_deadline);
        if (tried.accepted) {
            outcome.method = login_method::public_key;
            return outcome;
        }
        if (tried.hung_up) {
            outcome.hung_up_during_keys = true;
            outcome.status =
                refused_login(login_refusal::hung_up,
                              "the server hung up during the key attempts; " + keys_summary(tried));
            return outcome;
        }
    }
    if (!offer_password) {
        outcome.status = refused_login(
            tried.unprotected ? login_refusal::unprotected_key : login_refusal::jump_host_needs_key,
            hop_needs_key_reason(tried));
        return outcome;
    }
    const std::string after_keys = tried.offered.empty() && tried.passed.empty()
                                       ? std::string()
                                       : " (" + keys_summary(tried) + ")";
    if (!outcome.password_offered) {
        outcome.status =
            (methods & SSH_AUTH_METHOD_PUBLICKEY) != 0
                ? refused_login(
                      tried.unprotected ? login_refusal::unprotected_key : login_refusal::keys_only,
                      "the server accepts only public keys and none was accepted; " +
                          keys_summary(tried))
                : refused_login(
                      login_refusal::no_method,
                      "the server offers neither password nor keyboard-interactive login");
        return outcome;
    }
    step_result result;
    if ((methods & SSH_AUTH_METHOD_PASSWORD) != 0) {
        if (!limit_to(s, deadline)) {
            outcome.status = fail(failure::timed_out, "password login");
            return outcome;
        }
        const int rc = ssh_userauth_password(s, nullptr, password.c_str());
        if (rc == SSH_AUTH_SUCCESS) {
            outcome.method = login_method::password;
            return outcome;
        }
        result = rc == SSH_AUTH_ERROR
                     ? library_failure(s, deadline, "password login")
                     : refused_login(login_refusal::password_rejected, "password not accepted");
        if (rc == SSH_AUTH_ERROR) {
            outcome.status = result;
            return outcome;
        }
    }
    if ((methods & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
        bool answered = false;
        result = answer_kbdint(s, password, deadline, answered);
        if (result.why == failure::none) {
            outcome.method = answered ? login_method::keyboard_interactive : login_method::none;
        }
    }
    if (result.why == failure::auth_failed) result.detail += after_keys;
    outcome.status = std::move(result);
    return outcome;
}

// --- commands ----------------------------------------------------------------------------------

// Appends what fits below the bound; the rest is read and dropped.
void keep_bounded(std::string& kept, const char* data, int n) {
    if (n <= 0) return;
    const std::size_t room = max_kept_output - std::min(kept.size(), max_kept_output);
    kept.append(data, std::min(room, static_cast<std::size_t>(n)));
}

class libssh_session final : public session {
  public:
    libssh_session(unique_fd socket, ino_t inode, session_ptr s, std::unique_ptr<jump_chain> chain)
        : socket_(std::move(socket)), inode_(inode), ssh_(std::move(s)), chain_(std::move(chain)) {}
    ~libssh_session() override {
        ssh_disconnect(ssh_.get());
        ssh_.reset();
        close_if_still_ours(socket_, inode_);
        // The jump hosts go after the session that ran through them.
        chain_.reset();
    }

    command_result channel_exec(const std::string& command) override {
        std::lock_guard lock(mutex_);
        return exec(command, nullptr);
    }
    command_result channel_exec(const std::string& command, const exec_input& input) override {
        std::lock_guard lock(mutex_);
        return exec(command, &input);
    }

    bool still_open() override {
        std::lock_guard lock(mutex_);
        ssh_session s = ssh_.get();
        if (ssh_is_connected(s) == 0 || !limit_to(s, clock_type::now() + probe_budget))
            return false;
        channel_ptr ch(ssh_channel_new(s));
        if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK) return false;
        ssh_channel_close(ch.get());
        return true;
    }

  private:
    static constexpr std::chrono::seconds probe_budget{5};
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
    std::unique_ptr<jump_chain> chain_;  // null without jump hosts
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
    result.refusal = why.refusal;
    result.detail = std::move(why.detail);
    return result;
}

// Everything a connection to one host (a jump host or the target) needs that does not change
// between a first and a second attempt.
struct target {
    std::string host;  // what we connect to: the config's HostName, or the host asked for
    int port = 0;
    std::string user;
    known_hosts_file file;
    std::vector<known_host_entry> entries;
    std::string name;       // the name known_hosts knows it by: HostKeyAlias, or host[:port]
    std::string bare_name;  // the name without the port, when that counts
    login_keys keys;
    addrinfo_ptr addresses;  // null when it is reached through a jump host
    jump_chain* through = nullptr;
};

connect_result open_link(const target& t, clock_type::time_point deadline) {
    if (t.through != nullptr) return t.through->open_forward(t.host, t.port, deadline);
    return connect_any(t.addresses.get(), deadline);
}

step_result connect_checked(const target& t, clock_type::time_point deadline, connection& c,
                            std::string& notice) {
    connect_result connected = open_link(t, deadline);
    if (connected.status.why != failure::none) return std::move(connected.status);
    c.socket = std::move(connected.fd);
    c.inode = inode_of(c.socket.get());
    c.ssh.reset(ssh_new());
    if (!c.ssh) return fail(failure::protocol_error, "cannot create a session");
    ssh_session s = c.ssh.get();
    int no = 0;
    int yes = 1;
    int port = t.port;
    socket_t fd = c.socket.get();
    const std::string algorithms = host_key_algorithms(recorded_key_types(t.entries, t.name));
    const bool configured =
        // The config was read by us for this host; libssh must not read it again on connect.
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
        // The host stays set for the library's messages; the socket is ours, already connected.
        ssh_options_set(s, SSH_OPTIONS_HOST, t.host.c_str()) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
        // After the host: libssh takes a "user@" prefix of the host as the user otherwise.
        ssh_options_set(s, SSH_OPTIONS_USER, t.user.c_str()) == SSH_OK &&
        // Host keys are checked by us, never by the library's own known_hosts reading.
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) == SSH_OK &&
        // RSA keys sign with SHA-2 only; ssh-rsa (SHA-1) is never offered.
        ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, user_key_algorithms) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &yes) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes) == SSH_OK &&
        ssh_options_set(s, SSH_OPTIONS_FD, &fd) == SSH_OK;
    if (!configured) {
        return fail(failure::protocol_error, std::string("session options: ") + ssh_get_error(s));
    }
    if (!limit_to(s, deadline)) return fail(failure::timed_out, "connect");
    if (ssh_connect(s) != SSH_OK) return library_failure(s, deadline, "key exchange");
    return verify_host_key(s, t.file, t.entries, t.name, t.bare_name, t.addresses.get(), deadline,
                           notice);
}

// Connects, checks the host key and logs in: keys, then the password; a second connection straight
// to the password when the server hung up during the keys. `offer_password` false (a jump host)
// stops after the keys. `how` says what the server took.
step_result log_in(const target& t, const std::string& password, bool offer_password,
                   clock_type::time_point deadline, connection& c, std::string& notice,
                   login_method& how) {
    step_result step = connect_checked(t, deadline, c, notice);
    if (step.why != failure::none) return step;
    login_outcome login =
        authenticate(c.ssh.get(), password, t.keys, true, offer_password, deadline);
    how = login.method;
    if (!login.hung_up_during_keys || !login.password_offered || !offer_password) {
        return std::move(login.status);
    }
    // Never worse than a password-only login: too many keys (MaxAuthTries) cost one more
    // connection, which goes straight to the password.
    c.drop();
    c = connection();
    std::string second_notice;
    step = connect_checked(t, deadline, c, second_notice);
    if (step.why != failure::none) return step;
    login = authenticate(c.ssh.get(), password, t.keys, false, true, deadline);
    how = login.method;
    if (login.status.why != failure::none) {
        login.status.detail +=
            " (on a second connection, after the server hung up during the key attempts)";
    }
    return std::move(login.status);
}

// The host name as it may be written into known_hosts: nothing beyond a name or an address
// (blanks, line ends, pattern characters) that could add or alter entries there.
bool plain_host(const std::string& host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
               c == '_' || c == ':' || c == '%';
    });
}

// Fills in what a connection to `host`:`port` needs from its config: where known_hosts is and
// the name it knows the host by, and the keys to offer.
step_result prepare(target& t, const client_config& config, const std::string& home) {
    t.host = config.host_name;
    t.file.configured = config.known_hosts;
    if (step_result read = read_known_hosts(t.file); read.why != failure::none) return read;
    t.entries = parse_known_hosts(t.file.text);
    if (!config.host_key_alias.empty()) {
        // OpenSSH looks the alias up as it is, port and all.
        t.name = config.host_key_alias;
        t.bare_name.clear();
    } else {
        t.name = host_entry_name(t.host, t.port);
        t.bare_name = t.port == 22 ? std::string() : host_entry_name(t.host, 22);
    }
    t.keys.files = config.identities;
    // IdentitiesOnly: the agent's keys are left out (only the files the config names count).
    t.keys.use_agent = !config.identities_only;
    // As OpenSSH: the default files only when the config names none, so a host set up with its
    // own key is not offered every other key too (each one a failed attempt on its server).
    if (config.identities.empty() && !home.empty()) {
        for (const char* file : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
            t.keys.files.push_back(home + "/.ssh/" + file);
        }
    }
    return {};
}

// Logs in to each jump host in turn, each reached through the one before; a failure names the hop.
// A hop gets keys and the agent only: the typed password is the target's, and a hostile bastion
// would collect it (each try a failed login there besides). It may still open a key here.
step_result pass_hops(const std::vector<hop_plan>& plans, const std::string& password,
                      const std::string& home, clock_type::time_point deadline, jump_chain& chain,
                      std::string& notice) {
    for (const hop_plan& plan : plans) {
        target hop;
        hop.port = plan.port;
        hop.user = plan.user;
        auto named = [&plan](step_result why) {
            why.detail = plan.label + ": " + why.detail;
            return why;
        };
        if (step_result ready = prepare(hop, plan.config, home); ready.why != failure::none) {
            return named(std::move(ready));
        }
        if (!plain_host(hop.host)) {
            return named(
                fail(failure::invalid_request, "its HostName is not a name or an address"));
        }
        if (chain.empty()) {
            lookup_result lookup = resolve(hop.host, hop.port, deadline);
            if (lookup.status.why != failure::none) return named(std::move(lookup.status));
            hop.addresses = std::move(lookup.addresses);
        } else {
            hop.through = &chain;
        }
        connection c;
        std::string hop_notice;
        login_method how = login_method::none;
        step_result step = log_in(hop, password, false, deadline, c, hop_notice, how);
        if (!hop_notice.empty())
            notice += (notice.empty() ? "" : "; ") + plan.label + ": " + hop_notice;
        if (step.why != failure::none) {
            c.drop();
            return named(std::move(step));
        }
        chain.add(plan.label, std::move(c));
    }
    return {};
}

open_result open_session(const endpoint& where) {
    const auto deadline = clock_type::now() + open_budget;

    const std::string home = home_directory();
    const client_config config = read_client_config(where.host, where.user, home);
    if (!config.problem.empty()) return refuse(fail(failure::invalid_request, config.problem));
    if (!config.proxy_command.empty()) {
        // An arbitrary command from the config is not something to run unasked; ProxyJump is
        // done here instead.
        return refuse(fail(failure::invalid_request, "the ssh config routes " + where.host +
                                                         " through a ProxyCommand (" +
                                                         config.proxy_command +
                                                         "), which this tool does not run; "
                                                         "ProxyJump works"));
    }
    std::vector<hop_plan> plans;
    if (!config.proxy_jump.empty()) {
        if (step_result planned = plan_hops(config.proxy_jump, home, plans);
            planned.why != failure::none) {
            return refuse(std::move(planned));
        }
    }

    target t;
    t.port = where.port;
    t.user = where.user;
    if (step_result ready = prepare(t, config, home); ready.why != failure::none) {
        return refuse(std::move(ready));
    }
    if (!plain_host(t.host)) {
        return refuse(fail(failure::invalid_request, "the ssh config's HostName for " + where.host +
                                                         " is not a name or an "
                                                         "address"));
    }

    std::string notice;
    auto chain = std::make_unique<jump_chain>();
    if (!plans.empty()) {
        if (step_result passed = pass_hops(plans, where.password, home, deadline, *chain, notice);
            passed.why != failure::none) {
            return refuse(std::move(passed));
        }
        t.through = chain.get();
    } else {
        lookup_result lookup = resolve(t.host, t.port, deadline);
        if (lookup.status.why != failure::none) return refuse(std::move(lookup.status));
        t.addresses = std::move(lookup.addresses);
    }

    connection c;
    std::string target_notice;
    login_method how = login_method::none;
    if (step_result step = log_in(t, where.password, true, deadline, c, target_notice, how);
        step.why != failure::none) {
        c.drop();
        return refuse(std::move(step));
    }
    if (!target_notice.empty()) notice += (notice.empty() ? "" : "; ") + target_notice;
    open_result result;
    const ino_t inode = c.inode;
    result.opened = std::make_unique<libssh_session>(std::move(c.socket), inode, std::move(c.ssh),
                                                     plans.empty() ? nullptr : std::move(chain));
    result.notice = std::move(notice);
    result.accepted_by = how;
    return result;
}

}  // namespace

void ssh_init() {
    std::call_once(library_once, [] { ::ssh_init(); });
}

open_result ssh_open(const endpoint& where) {
    if (where.host.empty() || where.user.empty() || where.port < 1 || where.port > 65535) {
        return refuse(
            fail(failure::invalid_request, "empty host or user, or port outside 1..65535"));
    }
    if (!plain_host(where.host) || where.user.find('\0') != std::string::npos) {
        return refuse(fail(failure::invalid_request, "host is not a name or an address"));
    }
    ssh_init();
    open_result result;
    try {
        result = open_session(where);
    } catch (const std::exception& e) {
        result = refuse(fail(failure::protocol_error, e.what()));
    }
    // A HOME passed over is said once per open, whichever way it went.
    if (const std::string passed_over = choose_home().notice; !passed_over.empty()) {
        std::string& text = result.opened ? result.notice : result.detail;
        text = text.empty() ? passed_over : text + "; " + passed_over;
    }
    return result;
}

}  // namespace vorn::ssh
