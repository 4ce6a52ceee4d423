/*
 * Tests how guard_worker retries a restart through `sudo -S` when the catalogue's command fails
 * because sudo wanted a password. Each case builds a fake_server, sets what the first restart and
 * the retry answer, runs one guard cycle through fake_seams, and then reads back the recorded
 * calls and stdin inputs. Other cases check the pieces directly: reason_line, sudo_refusal_in and
 * restart_service. A final case runs the retry command in a real shell to see the arguments sudo
 * would receive.
 */
#include "guard/guard_cycle.h"
#include "guard/sudo_retry.h"
#include "support/fake_ssh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace vorn::test {
namespace {

using strings = std::vector<std::string>;

// The command the tests expect for service choice 2; the first restart must appear in the calls as
// "exec " plus exactly this text.
const std::string nginx_restart = "sudo systemctl restart nginx";
// Counts as sudo_refusal::no_terminal, so the retry feeds the password on stdin without a
// terminal.
const std::string no_terminal =
    "sudo: a terminal is required to read the password; either use the -S option to read from "
    "standard input or configure an askpass helper\nsudo: a password is required\n";
// A warning sudo can print before its real words; reason_line skips it, and on its own it never
// leads to a retry.
const std::string unresolved = "sudo: unable to resolve host web01: Name or service not known\n";
// Counts as sudo_refusal::requiretty, so the retry runs on a terminal: want_pty is set and the
// call carries " (on a terminal)".
const std::string requiretty = "sudo: sorry, you must have a tty to run sudo\n";
// What sudo 1.9 writes for a wrong password given with -S (the prompt has no line end).
const std::string wrong_password =
    "{prompt}Sorry, try again.\n{prompt}\nsudo: no password was provided\n"
    "sudo: 1 incorrect password attempt\n";

// The prompt a retry's command line names.
std::string prompt_of(const std::string& command) {
    // Adding 4 steps past "-p '" to the prompt's first character, and the prompt ends at the next
    // quote. For "sudo -S -p 'ab12' systemctl restart 'nginx'" this gives "ab12", which holds
    // because new_sudo_prompt yields only letters and digits.
    const auto from = command.find("-p '") + 4;
    return command.substr(from, command.find('\'', from) - from);
}

// Each row states the first restart's status and words and the retry's status and words, then what
// the cycle must do with them.
TEST(SudoRetry, RetriesOnlyWhenSudoRefusedForWantOfAPassword) {
    struct row {
        const char* what;
        // std::nullopt means no exit status came back; sudo's words alone must still trigger the
        // retry.
        std::optional<int> first_status;
        std::string first_words;
        std::optional<int> retry_status;
        std::string retry_words;
        // Whether exactly one stdin input, and so one retry, is expected.
        bool retried;
        bool on_terminal;
        cycle_end end;
        // In the retry's words, "{prompt}" marks where sudo's prompt appears, and the reason must
        // never contain that prompt.
        std::string reason;  // a part of the logged reason ("" for none)
    };
    const row rows[] = {
        {"sudo without a terminal, right password", 1, no_terminal, 0, "{prompt}", true, false,
         cycle_end::restarted, ""},
        {"only 'a password is required'", 1, "sudo: a password is required\n", 0, "{prompt}", true,
         false, cycle_end::restarted, ""},
        {"host name warning first", 1, unresolved + no_terminal, 0, unresolved + "{prompt}", true,
         false, cycle_end::restarted, ""},
        {"requiretty asks for a terminal", 1, requiretty, 0, "{prompt}\r\n", true, true,
         cycle_end::restarted, ""},
        {"no exit status but sudo's words", std::nullopt, no_terminal, 0, "{prompt}", true, false,
         cycle_end::restarted, ""},
        {"wrong password", 1, no_terminal, 1, wrong_password, true, false,
         cycle_end::restart_failed, "with the password on sudo's stdin: Sorry, try again."},
        {"wrong password behind the host name warning", 1, unresolved + no_terminal, 1,
         unresolved + wrong_password, true, false, cycle_end::restart_failed,
         "with the password on sudo's stdin: Sorry, try again."},
        {"wrong password on a terminal", 1, requiretty, 1,
         "{prompt}\r\nSorry, try again.\r\n{prompt}\r\nsudo: 1 incorrect password attempt\r\n",
         true, true, cycle_end::restart_failed, "Sorry, try again."},
        {"password accepted, systemctl fails", 1, no_terminal, 1,
         "{prompt}Job for nginx.service failed because the control process exited with error "
         "code.\n",
         true, false, cycle_end::restart_failed, "stdin: Job for nginx.service failed"},
        {"systemctl fails without sudo asking", 1, "Job for nginx.service failed.\nSee ...\n", 0,
         "", false, false, cycle_end::restart_failed, "Job for nginx.service failed."},
        {"a warning alone is no reason", 1, unresolved + "Failed to restart nginx.service\n", 0, "",
         false, false, cycle_end::restart_failed, "Failed to restart nginx.service"},
        {"exit 0 whatever it says", 0, unresolved, 0, "", false, false, cycle_end::restarted, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh server per row, so calls and inputs from one row never leak into the next.
        auto server = std::make_shared<fake_server>();
        server->restart_status = r.first_status;
        server->restart_error = r.first_words;
        server->retry_status = r.retry_status;
        server->retry_words = r.retry_words;
        // The password holds a quote and a space, so any trace of it in a command line would show,
        // and it must reach sudo unaltered.
        const cycle_request request{{"10.0.0.5", 22, "ops", "pa'ss w0rd"}, 2};
        const cycle_result got = guard_worker(request, fake_seams(server));
        const strings calls = server->calls();
        // The catalogue's command goes first, byte for byte.
        const auto first = std::find(calls.begin(), calls.end(), "exec " + nginx_restart);
        // Asserted so that the retry can later be read as the call right after this one.
        ASSERT_NE(first, calls.end());
        EXPECT_EQ(got.end, r.end) << got.reason;
        // An empty reason part also demands success, which makes rows that expect a restart match
        // their end value.
        if (r.reason.empty()) {
            EXPECT_TRUE(got.end == cycle_end::restarted) << got.reason;
        } else {
            EXPECT_NE(got.reason.find(r.reason), std::string::npos) << got.reason;
        }
        // inputs records what was written to a command's stdin; there must be one entry only when
        // a retry happened, and none when sudo never asked.
        ASSERT_EQ(server->inputs.size(), r.retried ? 1u : 0u);
        for (const std::string& call : calls) {
            // A prefix test on "exec " limits the check to remote commands, because the open call
            // lists the login password by design.
            if (call.rfind("exec ", 0) == 0) {
                EXPECT_EQ(call.find("pa'ss"), std::string::npos) << call;
            }
        }
        if (!r.retried) continue;
        const std::string retry = *(first + 1);
        const std::string suffix = r.on_terminal ? " (on a terminal)" : "";
        // Removes "exec " (5 characters) and any terminal suffix. From "exec sudo -S -p 'k9'
        // systemctl restart 'nginx' (on a terminal)" it leaves the bare sudo command.
        const std::string command = retry.substr(5, retry.size() - 5 - suffix.size());
        const std::string prompt = prompt_of(command);
        // The unit is single-quoted and the prompt sits between -p's quotes; no password appears
        // here.
        EXPECT_EQ(command, "sudo -S -p '" + prompt + "' systemctl restart 'nginx'");
        EXPECT_EQ(retry, "exec " + command + suffix);
        // The password and one line end, nothing else, and only after sudo's own prompt.
        EXPECT_EQ(server->inputs[0].bytes, "pa'ss w0rd\n");
        // The password is written only once sudo's own prompt has been seen.
        EXPECT_EQ(server->inputs[0].write_after, prompt);
        EXPECT_EQ(server->inputs[0].want_pty, r.on_terminal);
        // The prompt is random per retry and means nothing to the operator, so the reason must
        // drop it.
        EXPECT_EQ(got.reason.find(prompt), std::string::npos) << got.reason;
    }
}

// The typed password goes to sudo only where the login itself used it, or where the operator said
// it is also the sudo password: after a key login it may be the key's passphrase.
TEST(SudoRetry, PasswordGoesToSudoOnlyWhereItWasTheLoginOrTheOperatorSaidSo) {
    using ssh::login_method;
    struct kind {
        const char* name;
        login_method how;
        bool typed_password_logged_in;
    };
    const kind kinds[] = {
        {"password", login_method::password, true},
        {"keyboard-interactive", login_method::keyboard_interactive, true},
        {"key or agent", login_method::public_key, false},
        {"nothing asked", login_method::none, false},
    };
    for (const kind& k : kinds) {
        // Four login kinds times two operator settings times two refusals gives 16 cycles.
        for (const bool operator_said_so : {false, true}) {
            for (const std::string& refusal : {no_terminal, requiretty}) {
                SCOPED_TRACE(std::string(k.name) + (operator_said_so ? ", allowed" : "") + ", " +
                             refusal);
                auto server = std::make_shared<fake_server>();
                // Sets which login method the fake server reports as having let the session in.
                server->accepted_by = k.how;
                server->restart_status = 1;
                server->restart_error = refusal;
                server->retry_status = 0;
                cycle_request request{{"10.0.0.5", 22, "ops", "key passphrase"}, 2};
                request.password_is_sudo_password = operator_said_so;
                const cycle_result got = guard_worker(request, fake_seams(server));
                // The typed text goes to sudo if the operator allowed it or if it was the login
                // password itself.
                const bool sent = operator_said_so || k.typed_password_logged_in;
                ASSERT_EQ(server->inputs.size(), sent ? 1u : 0u);
                if (sent) {
                    EXPECT_EQ(server->inputs[0].bytes, "key passphrase\n");
                    EXPECT_EQ(got.end, cycle_end::restarted) << got.reason;
                    continue;
                }
                // No retry at all: the catalogue's command was the only restart.
                EXPECT_EQ(server->restarts_run, 1);
                EXPECT_EQ(got.end, cycle_end::restart_failed);
                EXPECT_EQ(got.restart_status, 1);
                // The reason must name sudo's refusal and explain why the typed text was withheld.
                for (const char* part : {"sudo wants a password (sudo: ", "not sent to sudo",
                                         "a key or the agent logged in", "sudo 密码…"}) {
                    EXPECT_NE(got.reason.find(part), std::string::npos) << part << got.reason;
                }
                // A withheld password, which may be a key passphrase, must not appear in the
                // reason either.
                EXPECT_EQ(got.reason.find("key passphrase"), std::string::npos) << got.reason;
            }
        }
    }
}

// A restart that never got through is not sudo's refusal, whatever its words say.
TEST(SudoRetry, LostConnectionIsNotRetried) {
    // Every exec reports connection_lost but still carries sudo's no-terminal words, so the
    // failure kind must outrank the text.
    struct losing_session final : ssh::session {
        std::vector<std::string> sent;
        ssh::command_result answer(const std::string& command) {
            sent.push_back(command);
            ssh::command_result lost;
            lost.why = ssh::failure::connection_lost;
            lost.error_head = no_terminal;
            return lost;
        }
        // Both overloads answer alike, so a retry, if one were sent, would show up in sent.
        ssh::command_result channel_exec(const std::string& command) override {
            return answer(command);
        }
        ssh::command_result channel_exec(const std::string& command,
                                         const ssh::exec_input&) override {
            return answer(command);
        }
    } session;
    const restart_attempt attempt =
        restart_service(session, *service_by_choice(2), "pw", true, "p");
    // Only the first command was sent; no retry followed the lost connection.
    EXPECT_EQ(session.sent, strings{nginx_restart});
    EXPECT_FALSE(attempt.retried);
    EXPECT_NE(restart_failure_reason(attempt).find("connection lost"), std::string::npos);
}

TEST(SudoRetry, PasswordEchoedBackNeverReachesTheReason) {
    auto server = std::make_shared<fake_server>();
    server->restart_status = 1;
    server->restart_error = requiretty;
    server->retry_status = 1;
    // The words start with the echoed password, so without its removal "hunter2" would be the
    // first line reason_line picks.
    server->retry_words = "hunter2\r\n{prompt}\r\nSorry, try again.hunter2\r\n";
    const cycle_request request{{"h", 22, "ops", "hunter2"}, 2};
    const cycle_result got = guard_worker(request, fake_seams(server));
    EXPECT_EQ(got.end, cycle_end::restart_failed);
    EXPECT_EQ(got.reason.find("hunter2"), std::string::npos) << got.reason;
    // describe_cycle builds the log line from the request and result, and it must not reveal the
    // password either.
    EXPECT_EQ(describe_cycle(request, got).find("hunter2"), std::string::npos);
}

TEST(SudoRetry, ReasonIsTheLineThatSaysWhatWentWrong) {
    struct row {
        const char* what;
        std::string text;
        std::string prompt;
        std::string reason;
    };
    const row rows[] = {
        {"first line", "sudo: a password is required\nmore\n", "", "sudo: a password is required"},
        {"host name warning skipped", unresolved + "sudo: a password is required\n", "",
         "sudo: a password is required"},
        {"container warnings skipped",
         "sudo: setrlimit(RLIMIT_CORE): Operation not permitted\nsudo: unable to send audit "
         "message: Operation not permitted\nSorry, try again.\n",
         "", "Sorry, try again."},
        {"the lecture skipped",
         "\nWe trust you have received the usual lecture from the local System\nAdministrator. "
         "It usually boils down to these three things:\n\n    #1) Respect the privacy of "
         "others.\n    #2) Think before you type.\n    #3) With great power comes great "
         "responsibility.\n\nPROMPTSorry, try again.\n",
         "PROMPT", "Sorry, try again."},
        {"prompts taken out", "P1Sorry, try again.\nP1\nsudo: 1 incorrect password attempt\n", "P1",
         "Sorry, try again."},
        {"terminal line ends", "\r\nP1\r\n\r\nsudo: 1 incorrect password attempt\r\n", "P1",
         "sudo: 1 incorrect password attempt"},
        {"only warnings", unresolved, "", ""},
        {"only blanks and prompts", " P\n\t\nP", "P", ""},
        {"last line without an end", "  Failed to restart x.service  ", "",
         "Failed to restart x.service"},
        {"empty", "", "", ""},
    };
    // Per row, the reason is the first line left after dropping blanks, prompts at line starts,
    // known sudo warnings and the lecture, with whitespace and "\r" trimmed. For
    // "\r\nP1\r\n\r\nsudo: 1 incorrect password attempt\r\n" with prompt P1, only the last line is
    // left.
    for (const row& r : rows) EXPECT_EQ(reason_line(r.text, r.prompt), r.reason) << r.what;
}

TEST(SudoRetry, RefusalsSudoWrites) {
    struct row {
        std::string text;
        sudo_refusal refusal;
    };
    const row rows[] = {
        {no_terminal, sudo_refusal::no_terminal},
        {unresolved + "sudo: a password is required\n", sudo_refusal::no_terminal},
        {requiretty, sudo_refusal::requiretty},
        {"Job for nginx.service failed.\n", sudo_refusal::none},
        {"sudo: 1 incorrect password attempt\n", sudo_refusal::none},
        {"vornguard is not in the sudoers file.\n", sudo_refusal::none},
        {"", sudo_refusal::none},
    };
    // Only the two password refusals are recognised; a wrong password, a sudoers refusal or empty
    // text yields none.
    for (const row& r : rows) EXPECT_EQ(sudo_refusal_in(r.text), r.refusal) << r.text;
}

// The shell on the server, not our reading of it, says what the retry's words are: a stand-in
// `sudo` function prints each argument it receives on a line of its own.
TEST(SudoRetry, CommandLineReachesSudoAsTheseArguments) {
    const std::string prompt = new_sudo_prompt();
    EXPECT_NE(prompt, new_sudo_prompt());
    // Letters and digits only, so the prompt can sit inside single quotes unescaped.
    EXPECT_EQ(prompt.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    // A quote, a command substitution and a semicolon must each arrive as one literal argument.
    for (const std::string unit : {"nginx", "it's odd", "$(touch /nonexistent)", "a;b"}) {
        // A shell function named sudo shadows the real one and prints each argument it receives on
        // a line of its own.
        const std::string script =
            "sudo() { printf '%s\\n' \"$@\"; }; " + sudo_retry_command(unit, prompt);
        std::string quoted = "'";
        // Each ' becomes '\'' (close the quote, add an escaped quote, reopen it), so the whole
        // script passes to sh -c as one word. For example, it's becomes 'it'\''s'.
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "'";
        // With pclose as the deleter, the pipe is closed even when an assertion returns early.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("/bin/sh -c " + quoted).c_str(), "r"),
                                                   pclose);
        ASSERT_TRUE(pipe);
        std::string out;
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
            out.append(buffer, n);
        // Exactly six arguments; if the substitution had run, or the semicolon had split the
        // command, this output would differ.
        EXPECT_EQ(out, "-S\n-p\n" + prompt + "\nsystemctl\nrestart\n" + unit + "\n") << unit;
    }
}

}  // namespace
}  // namespace vorn::test
