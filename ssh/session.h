#pragma once

// Our SSH client layer over libssh: one session object per login. No Qt GUI, nothing of the
// guard or the window. Every call is bounded in time and every output kept is bounded in size.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vorn::ssh {

// Why an open or a command did not get through. `none` means it did.
enum class failure {
    none,
    invalid_request,         // empty host or user, port outside 1..65535
    name_not_resolved,       // the host name has no address (or the resolver did not answer)
    refused,                 // refused or unreachable
    timed_out,               // the time bound ran out
    auth_failed,             // the server did not accept the user and password
    host_key_changed,        // a recorded key for this host does not match (or is revoked)
    host_key_other_type,     // the host is recorded with a key of another type only
    host_key_unverifiable,   // only a host certificate could vouch for the key, and none can be
                             // checked (the server offers one, known_hosts names its authority)
    known_hosts_unreadable,  // ~/.ssh/known_hosts exists but cannot be read
    connection_lost,         // the connection broke after it was made
    protocol_error,          // anything else the library reported
};

// Short English words for the log: "connection refused", "timed out", ...
const char* failure_text(failure why);

// Which way a login was refused (failure::auth_failed), so the operator can be told what to fix
// without reading the log's English.
enum class login_refusal {
    none,                 // not a refused login, or no more is known
    password_rejected,    // the typed password (or keyboard-interactive answer) was not taken
    keys_only,            // the server takes public keys only, and none of ours was accepted
    unprotected_key,      // a key file was passed over: others may read it
    jump_host_needs_key,  // a jump host took none of our keys (it never gets the password)
    no_method,            // the server offers no login method we have
    hung_up,              // the server hung up while keys were tried
};

// Where and as whom to log in.
struct endpoint {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

// Most bytes kept of one command's stdout (and of its stderr head); the rest is read and dropped.
inline constexpr std::size_t max_kept_output = 64 * 1024;

struct command_result {
    failure why = failure::none;     // none: the command ran and its channel ended
    std::string out;                 // stdout as received (UTF-8), at most max_kept_output bytes
    std::optional<int> exit_status;  // missing when the server sent none
    std::string error_line;          // first line of stderr, without its line end
    std::string detail;              // what the library said, for the log
    std::string error_head;          // stderr's first bytes (at most max_kept_error_head), so a
                                     // caller can pick the line that matters over warnings
};

// Most bytes of stderr handed back in command_result::error_head.
inline constexpr std::size_t max_kept_error_head = 4 * 1024;

// What a command gets on its stdin. The bytes are written once `write_after` has shown up in its
// stdout or stderr (at once when that is empty), then the channel's EOF follows. With a terminal
// (`want_pty`) the command's stderr arrives inside stdout, and waiting for the command's own
// prompt keeps the terminal's echo from repeating the bytes back. On a terminal the prompt
// showing again after the bytes ends the command at once (it would wait for input that never
// comes): the result then has what was read and no exit status.
struct exec_input {
    std::string bytes;
    bool want_pty = false;
    std::string write_after;
};

// An open, authenticated session. The destructor disconnects.
class session {
  public:
    virtual ~session() = default;
    // Runs one command on a new channel and reads it to its end; 15 s bound. The session stays
    // usable after a command that timed out.
    virtual command_result channel_exec(const std::string& command) = 0;
    // The same with bytes for the command's stdin (never on its command line) and optionally a
    // terminal; same bounds.
    virtual command_result channel_exec(const std::string& command, const exec_input& input) = 0;
    // Whether the connection still carries a channel (asked of the server, a few seconds at
    // most): a connection kept open between uses may have been cut meanwhile.
    virtual bool still_open() { return true; }
};

// How the target accepted a login.
enum class login_method {
    none,                  // it asked for nothing: no authentication at all, or
                           // keyboard-interactive without a single prompt
    public_key,            // a key, from a file or from the agent
    password,              // the typed password
    keyboard_interactive,  // keyboard-interactive, its prompts answered with the typed password
};

// Whether the typed password was itself what logged in. With a key it was at most the key's
// passphrase, which is the operator's secret and never the server's to have.
bool typed_password_logged_in(login_method how);

struct open_result {
    std::unique_ptr<session> opened;                // set exactly when why == none
    login_method accepted_by = login_method::none;  // how the target took the login, when opened
    failure why = failure::none;
    login_refusal refusal = login_refusal::none;  // with auth_failed: which way
    std::string detail;                           // what the library said, for the log
    std::string notice;  // set on an open session when something is worth a log line (a new host
                         // key that could not be recorded, and why)
};

// Initialises the library once; safe to call again and from any thread.
void ssh_init();

// Resolves, connects, checks the host key against ~/.ssh/known_hosts (trust on first use: a new
// host is recorded, or the login goes on with a notice when it cannot be; a host recorded with any
// other key, or with a revoked key, is refused, and so is one that only a host certificate could
// vouch for; the file is never rewritten and a refused connection never changes it) and logs in
// with keys, then the password (or keyboard-interactive answered with it). Jump hosts
// (ProxyJump) get keys and the agent only: the password is the target's. All of that within
// 10 s together.
open_result ssh_open(const endpoint& where);

}  // namespace vorn::ssh
