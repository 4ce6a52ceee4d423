#include "guard/sudo_retry.h"

#include "ssh/remote_command.h"

#include <array>
#include <random>

namespace vorn {
namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// Lines sudo may write before the one that tells the outcome; none of them is why it failed.
bool is_sudo_chatter(std::string_view line) {
    constexpr std::array<std::string_view, 8> starts{
        "sudo: unable to resolve host ",
        "sudo: setrlimit(",
        "sudo: unable to send audit message",
        "We trust you have received the usual lecture",
        "Administrator. It usually boils down to these three things:",
        "#1) Respect the privacy of others.",
        "#2) Think before you type.",
        "#3) With great power comes great responsibility.",
    };
    for (std::string_view start : starts) {
        if (starts_with(line, start)) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
}

std::string without(std::string_view text, std::string_view part) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; !part.empty() && (at = text.find(part, from)) != std::string_view::npos;
         from = at + part.size()) {
        out.append(text.substr(from, at - from));
    }
    out.append(text.substr(from));
    return out;
}

std::string blanked(std::string_view text, std::string_view secret) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos;
         from = at + secret.size()) {
        out.append(text.substr(from, at - from)).append("***");
    }
    out.append(text.substr(from));
    return out;
}

std::string failure_reason(ssh::failure why, const std::string& detail) {
    std::string reason = ssh::failure_text(why);
    if (!detail.empty()) reason += ": " + detail;
    return reason;
}

}  // namespace

sudo_refusal sudo_refusal_in(std::string_view text) {
    if (contains(text, "sudo: sorry, you must have a tty to run sudo")) {
        return sudo_refusal::requiretty;
    }
    if (contains(text, "sudo: a terminal is required") ||
        contains(text, "sudo: a password is required")) {
        return sudo_refusal::no_terminal;
    }
    return sudo_refusal::none;
}

std::string new_sudo_prompt() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string prompt = "vornsudo";
    for (int i = 0; i < 20; ++i) prompt += alphabet[pick(source)];
    return prompt;
}

std::string sudo_retry_command(std::string_view unit, std::string_view prompt) {
    // A single quote inside single quotes is closed, escaped and reopened.
    std::string quoted = "'";
    for (char c : unit) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return "sudo -S -p '" + std::string(prompt) + "' systemctl restart " + quoted;
}

std::string reason_line(std::string_view text, std::string_view prompt) {
    const std::string plain = without(text, prompt);
    std::string_view rest = plain;
    while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        const std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && !is_sudo_chatter(line)) return std::string(line);
    }
    return {};
}

restart_attempt restart_service(ssh::session& session, const service_option& row,
                                const std::string& password, bool password_for_sudo,
                                const std::string& prompt) {
    restart_attempt attempt;
    attempt.result = run_remote_command(session, row.restart_command);
    const ssh::command_result& first = attempt.result;
    if (first.why != ssh::failure::none || first.exit_status == 0) return attempt;
    const sudo_refusal refusal = sudo_refusal_in(first.error_head);
    if (refusal == sudo_refusal::none) return attempt;
    if (!password_for_sudo) {
        attempt.withheld = true;
        return attempt;
    }

    ssh::exec_input input;
    input.bytes = password + "\n";
    input.want_pty = refusal == sudo_refusal::requiretty;
    // Only sudo's own prompt gets the password, and on a terminal only after sudo has turned its
    // echo off.
    input.write_after = prompt;
    attempt.result = session.channel_exec(sudo_retry_command(row.unit, prompt), input);
    attempt.retried = true;
    attempt.on_terminal = input.want_pty;
    attempt.prompt = prompt;
    // A server that echoes what it reads would hand the password back; it never goes on.
    if (!password.empty()) {
        attempt.result.out = blanked(attempt.result.out, password);
        attempt.result.error_head = blanked(attempt.result.error_head, password);
        attempt.result.error_line = blanked(attempt.result.error_line, password);
    }
    return attempt;
}

failure_cause restart_failure_cause(const restart_attempt& attempt) {
    const ssh::command_result& restart = attempt.result;
    if (restart.why != ssh::failure::none) {
        return ssh_cause(restart.why, ssh::login_refusal::none, restart.detail);
    }
    const std::string_view words =
        attempt.on_terminal ? std::string_view(restart.out) : std::string_view(restart.error_head);
    failure_cause cause;
    cause.detail = reason_line(words, attempt.prompt);
    if (cause.detail.empty() && restart.exit_status) {
        cause.detail = "exit status " + std::to_string(*restart.exit_status);
    }
    // systemctl's own word for a unit it does not know; sudo passes the status on.
    constexpr int unit_not_installed = 5;
    if (attempt.withheld) {
        cause.cause = cycle_cause::sudo_password_withheld;
    } else if (attempt.retried && (contains(words, "incorrect password attempt") ||
                                   contains(words, "Sorry, try again.") ||
                                   sudo_refusal_in(words) != sudo_refusal::none)) {
        // Still asking for a password once it had one is turning it down too.
        cause.cause = cycle_cause::sudo_password_rejected;
    } else if (contains(words, " is not in the sudoers file") ||
               contains(words, " is not allowed to execute ") ||
               contains(words, " may not run sudo on ")) {
        cause.cause = cycle_cause::sudo_not_allowed;
    } else if (!restart.exit_status) {
        cause.cause = cycle_cause::no_restart_status;
    } else if (*restart.exit_status == unit_not_installed) {
        cause.cause = cycle_cause::no_such_unit;
    } else {
        cause.cause = cycle_cause::restart_command_failed;
    }
    return cause;
}

std::string restart_failure_reason(const restart_attempt& attempt) {
    const ssh::command_result& restart = attempt.result;
    if (restart.why != ssh::failure::none) return failure_reason(restart.why, restart.detail);
    if (attempt.withheld) {
        const std::string line = reason_line(restart.error_head);
        return "sudo wants a password" + (line.empty() ? std::string() : " (" + line + ")") +
               "; the typed password was not sent to sudo, since this login did not use it (a key "
               "or the agent logged in, and the field may hold the key's passphrase); if it is "
               "also this server's sudo password, allow that in sudo 密码… (the tray menu, or a "
               "right click on the outcome line)";
    }
    // On a terminal stderr arrives inside stdout; without one stdout is the service's business.
    std::string line =
        reason_line(attempt.on_terminal ? restart.out : restart.error_head, attempt.prompt);
    if (!line.empty()) {
        return attempt.retried ? "with the password on sudo's stdin: " + line : line;
    }
    if (restart.exit_status) return "exit status " + std::to_string(*restart.exit_status);
    return "no exit status";
}

}  // namespace vorn
