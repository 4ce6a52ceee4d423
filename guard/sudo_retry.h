#pragma once

// The restart once more through `sudo -S`, for servers where sudo wants the user's password: the
// catalogue's command goes first, byte for byte, and only when sudo turned it down for want of a
// password (or of a terminal) is the typed password handed to sudo on its stdin, and only where
// the caller says it may go there: a key's passphrase must never reach the server.

#include "guard/operator_reason.h"
#include "guard/service_catalogue.h"
#include "ssh/session.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

enum class sudo_refusal {
    none,         // not sudo asking for a password: the failure stands as it is
    no_terminal,  // sudo wants a password and has no terminal to read it from
    requiretty,   // sudoers' requiretty: sudo runs only on a terminal
};

// How a failed restart's stderr (or, on a terminal, its output) says sudo turned it down.
sudo_refusal sudo_refusal_in(std::string_view text);

// A prompt no other output of this run will hold: letters and digits only, so it needs no
// quoting beyond its single quotes and sudo expands nothing in it.
std::string new_sudo_prompt();

// `sudo -S -p '<prompt>' systemctl restart '<unit>'`; the unit quoted for the shell although it
// comes from the catalogue.
std::string sudo_retry_command(std::string_view unit, std::string_view prompt);

// The line of a command's stderr that says what went wrong: every copy of `prompt` taken out,
// empty lines and sudo's warnings that precede the real message (a host name that does not
// resolve, limits or audit a container refuses, the first-use lecture) skipped. Empty when
// nothing is left.
std::string reason_line(std::string_view text, std::string_view prompt = {});

struct restart_attempt {
    ssh::command_result result;
    bool retried = false;      // the command that `result` belongs to is sudo_retry_command's
    bool on_terminal = false;  // that retry ran on a terminal: its words are in `out`
    std::string prompt;        // that retry's prompt, to take out of its words
    bool withheld = false;     // sudo wanted a password, and the typed one was not for it
};

// Sends the row's restart command and, when sudo refuses it for want of a password, runs it once
// more with `password` and a line end on sudo's stdin (on a terminal for requiretty). The
// password never goes into a command line, and any copy of it in the retry's output is blanked.
// Without `password_for_sudo` (the login did not use the password, and the operator did not say
// it is also the sudo password) there is no retry: the attempt is `withheld`. `prompt` is the
// retry's prompt (new_sudo_prompt()).
restart_attempt restart_service(ssh::session& session, const service_option& row,
                                const std::string& password, bool password_for_sudo,
                                const std::string& prompt);

// Why a restart did not succeed, for the log: what the SSH layer said, or the line of the
// command's words that matters, or its exit status.
std::string restart_failure_reason(const restart_attempt& attempt);

// The same failure as a cause, for the operator: the SSH layer's, sudo's verdict (the password
// withheld or turned down, the user not allowed), a unit systemd does not know (systemctl's exit
// status 5), or the restart failing otherwise; its detail is the line the log quotes.
failure_cause restart_failure_cause(const restart_attempt& attempt);

}  // namespace vorn
