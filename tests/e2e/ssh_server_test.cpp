/*
 * Tests the ssh layer against a running sandbox sshd: password and keyboard-interactive logins,
 * host keys recorded in known_hosts, commands run through channel_exec and run_remote_command, and
 * each way an open or a command fails. The fixture's `server` and `home` members come from
 * shared_sandbox_test; tests that need another server setup, or must stop a server, start a
 * sandbox_server of their own. Most tests open one session and run commands on it in turn. Others
 * count open descriptors or time an open or command, to show that failures leave nothing behind
 * and that an open or command ends in bounded time.
 */
#include "ssh/session.h"
#include "ssh/known_hosts.h"

#include "ssh/remote_command.h"
#include "support/elapsed.h"
#include "support/files.h"
#include "support/process_figures.h"
#include "support/sandbox_server.h"
#include "support/shared_sandbox_test.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::test::closed_port;

using vorn::test::command_output;
using vorn::test::read_file;

namespace ssh = vorn::ssh;
using vorn::test::open_descriptors;
using vorn::test::sandbox_details;
using vorn::test::sandbox_server;
using vorn::test::seconds_since;
using clock_type = std::chrono::steady_clock;

// Every open made through this fixture goes to the shared server as its own user; only the
// password changes, so refusals use the same helper as successful logins.
class SshServer : public vorn::test::shared_sandbox_test {
  protected:
    // The ssh layer keeps host keys here under the test's HOME, so tests can read, plant or remove
    // the file between opens.
    std::string known_hosts() const { return home.path() + "/.ssh/known_hosts"; }

    ssh::open_result open_server(const std::string& password) {
        return ssh::ssh_open({server.host, server.port, server.user, password});
    }
};

// A first open creates .ssh and known_hosts with private modes and records the key; commands then
// run in turn on that one session.
TEST_F(SshServer, OpensRecordsTheHostKeyAndRunsCommands) {
    const ssh::open_result opened = open_server(server.password);
    ASSERT_NE(opened.opened, nullptr) << ssh::failure_text(opened.why) << ": " << opened.detail;
    EXPECT_EQ(opened.why, ssh::failure::none);
    EXPECT_EQ(opened.accepted_by, ssh::login_method::password);
    struct stat info {};
    ASSERT_EQ(stat((home.path() + "/.ssh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(known_hosts().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string recorded = read_file(known_hosts());
    EXPECT_EQ(recorded.rfind("[127.0.0.1]:" + std::to_string(server.port) + " ssh-ed25519 ", 0), 0u)
        << recorded;

    // status is optional because a process killed by a signal has no exit status; error_line is
    // the first stderr line, without its line end.
    struct row {
        const char* command;
        std::string out;
        std::optional<int> status;
        std::string error_line;
    };
    // Each row checks one rule: only the first stderr line is kept ("one", not "two"); a last line
    // with no line end still counts; zero bytes survive; 3,000,000 stderr bytes are cut to
    // max_kept_output and the stdout written after them still arrives; PATH on the server starts
    // with the sandbox bin directory.
    const row rows[] = {
        {"echo hi", "hi\n", 0, ""},
        {"echo out; echo err >&2", "out\n", 0, "err"},
        {"sh -c 'echo one >&2; echo two >&2; exit 3'", "", 3, "one"},
        {"printf 'no line end' >&2", "", 0, "no line end"},
        {"printf 'ab\\0cd'", std::string("ab\0cd", 5), 0, ""},  // zero bytes are kept
        {"head -c 3000000 /dev/zero >&2; echo after-stderr", "after-stderr\n", 0,
         std::string(ssh::max_kept_output, '\0')},
        {"echo \"$PATH\" | cut -d: -f1", server.dir + "/bin\n", 0, ""},
        // Killed by a signal: the server sends no exit status.
        {"echo before; kill -9 $$", "before\n", std::nullopt, ""},
    };
    // Each command gets its own channel on the same session, so a row also shows that the rows
    // before it left the session usable.
    for (const row& r : rows) {
        const ssh::command_result result = opened.opened->channel_exec(r.command);
        EXPECT_EQ(result.why, ssh::failure::none) << r.command << ": " << result.detail;
        EXPECT_EQ(result.out, r.out) << r.command;
        EXPECT_EQ(result.exit_status, r.status) << r.command;
        EXPECT_EQ(result.error_line, r.error_line) << r.command;
    }
    // A second visit finds the key on record and leaves the file alone.
    const ssh::open_result again = open_server(server.password);
    // The second open must neither append a duplicate nor rewrite the file: its bytes are compared
    // with those read after the first open.
    EXPECT_NE(again.opened, nullptr) << again.detail;
    EXPECT_EQ(read_file(known_hosts()), recorded);
}

// Output far past the bound is read and dropped, never left unread, so the remote command can
// finish.
TEST_F(SshServer, FloodingOutputIsCutAtTheBoundAndStillEnds) {
    const ssh::open_result opened = open_server(server.password);
    ASSERT_NE(opened.opened, nullptr) << opened.detail;
    struct row {
        const char* command;
        std::size_t out_size;
        std::size_t error_size;
    };
    // Several times what is kept and what libssh holds unread (a channel window of 1.28 MB):
    // a client that stopped reading past the bound would leave the server blocked and the
    // command unfinished. Small enough to go through in a few seconds under a sanitizer too.
    const row rows[] = {
        {"head -c 6000000 /dev/zero | tr '\\0' a", ssh::max_kept_output, 0},
        {"head -c 6000000 /dev/zero | tr '\\0' a >&2", 0, ssh::max_kept_output},
        {"head -c 6000000 /dev/zero | tr '\\0' a | tee /dev/stderr", ssh::max_kept_output,
         ssh::max_kept_output},
    };
    for (const row& r : rows) {
        const auto start = clock_type::now();
        const ssh::command_result result = opened.opened->channel_exec(r.command);
        const double elapsed = seconds_since(start);
        std::cout << r.command << ": read and dropped in " << elapsed << " s\n";
        EXPECT_EQ(result.why, ssh::failure::none) << r.command << ": " << result.detail;
        EXPECT_EQ(result.out.size(), r.out_size) << r.command;
        // tr turns every byte into 'a', so any other byte in what was kept means data was mixed up
        // or lost.
        EXPECT_EQ(result.out.find_first_not_of('a'), std::string::npos) << r.command;
        // No line end in the stream: the first line is all that was kept of it.
        EXPECT_EQ(result.error_line.size(), r.error_size) << r.command;
        // Exit status 0 proves the command ran to its end rather than being cut off when the bound
        // was reached.
        EXPECT_EQ(result.exit_status, 0) << r.command;
        EXPECT_LT(elapsed, 16.0) << "hang guard only";
    }
}

// run_remote_command converts stdout but not the stderr reason: the six printed bytes come back as
// the four expected ones, and 0xff 0xfe, which are not valid UTF-8, become one '?' each.
TEST_F(SshServer, RemoteCommandConvertsServerOutput) {
    const ssh::open_result opened = open_server(server.password);
    ASSERT_NE(opened.opened, nullptr) << opened.detail;
    ssh::session& s = *opened.opened;
    EXPECT_EQ(vorn::run_remote_command(s, "printf '\\xe4\\xb8\\xad\\xe6\\x96\\x87\\n'").out,
              "\xD6\xD0\xCE\xC4\n");
    EXPECT_EQ(vorn::run_remote_command(s, "printf '\\xff\\xfe'").out, "??");
    const ssh::command_result failed =
        vorn::run_remote_command(s, "printf '\\xe4\\xb8\\xad\\n' >&2; exit 4");
    // Only the count is converted: a reason on stderr stays the UTF-8 the server wrote.
    EXPECT_EQ(failed.error_line, "\xE4\xB8\xAD");
    EXPECT_EQ(failed.exit_status, 4);
    // grep -v drops the grep process from its own count; the trailing newline must come through
    // the conversion.
    const std::string count =
        vorn::run_remote_command(s,
                                 "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l")
            .out;
    ASSERT_FALSE(count.empty());
    EXPECT_EQ(count.back(), '\n');
    EXPECT_GE(std::atoi(count.c_str()), 1) << "the sandbox nginx master should be counted";
}

// Each kind of bad input must fail with its own failure kind and a non-empty detail; the time
// taken is only printed.
TEST_F(SshServer, RefusedOpensSayWhy) {
    struct row {
        const char* name;
        std::string host;
        int port;
        std::string user;
        std::string password;
        ssh::failure why;
    };
    // Ports 0 and 70000 fall outside 1 to 65535; the .invalid domain never resolves; a leading
    // blank is not trimmed, so that name matches no user.
    const row rows[] = {
        {"wrong password", server.host, server.port, server.user, server.password + "x",
         ssh::failure::auth_failed},
        {"empty password", server.host, server.port, server.user, "", ssh::failure::auth_failed},
        {"user with a leading blank", server.host, server.port, " " + server.user, server.password,
         ssh::failure::auth_failed},
        {"unknown user", server.host, server.port, "nobody-here", server.password,
         ssh::failure::auth_failed},
        {"closed port", server.host, closed_port(), server.user, server.password,
         ssh::failure::refused},
        {"port 0", server.host, 0, server.user, server.password, ssh::failure::invalid_request},
        {"port 70000", server.host, 70000, server.user, server.password,
         ssh::failure::invalid_request},
        {"unresolvable host", "no-such-host.invalid", server.port, server.user, server.password,
         ssh::failure::name_not_resolved},
    };
    for (const row& r : rows) {
        const auto start = clock_type::now();
        const ssh::open_result result = ssh::ssh_open({r.host, r.port, r.user, r.password});
        EXPECT_EQ(result.opened, nullptr) << r.name;
        EXPECT_EQ(result.why, r.why)
            << r.name << ": " << ssh::failure_text(result.why) << ", " << result.detail;
        EXPECT_FALSE(result.detail.empty()) << r.name;
        std::cout << r.name << ": " << ssh::failure_text(result.why) << " after "
                  << seconds_since(start) << " s (" << result.detail << ")\n";
    }
}

TEST_F(SshServer, KnownHostsThatCannotBeReadRefusesAndStaysAsItIs) {
    // Root reads any file whatever its mode, so a directory stands in for an unreadable file.
    std::filesystem::create_directories(known_hosts());
    // The open refuses rather than writing, and leaves the directory in place and empty.
    const ssh::open_result result = open_server(server.password);
    EXPECT_EQ(result.opened, nullptr);
    EXPECT_EQ(result.why, ssh::failure::known_hosts_unreadable) << result.detail;
    EXPECT_TRUE(std::filesystem::is_directory(known_hosts()));
    EXPECT_TRUE(std::filesystem::is_empty(known_hosts()));
}

// Successful opens, refused logins, closed ports and changed host keys must all release every
// descriptor once their results go out of scope.
TEST_F(SshServer, NothingIsLeftOpenAfterOpensThatFailOrEnd) {
    // One round first: the library's own one-time set-up may keep descriptors.
    { const ssh::open_result warm = open_server(server.password); }
    // The baseline is taken after the warm-up round, and three further rounds make a leak in any
    // one kind of open show up as growth.
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 3; ++i) {
        { const ssh::open_result ok = open_server(server.password); }
        { const ssh::open_result bad = open_server(server.password + "x"); }
        { const ssh::open_result closed = ssh::ssh_open({server.host, closed_port(), "u", "p"}); }
        {
            // Plants a recorded key for the server that is not the one it presents, so the next
            // open must fail as host_key_changed.
            std::ofstream(known_hosts(), std::ios::trunc)
                << "[127.0.0.1]:" << server.port
                << " ssh-ed25519 "
                   "AAAAC3NzaC1lZDI1NTE5AAAAICiVPUqG5zg+4v9wc02cPBqim5nNn8HVMACFZjQ0TaTw\n";
            const ssh::open_result changed = open_server(server.password);
            EXPECT_EQ(changed.why, ssh::failure::host_key_changed);
            // Removing the planted entry lets the next round's good open record the real key again
            // instead of failing.
            std::filesystem::remove(known_hosts());
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A listener that accepts but never speaks must make the open give up as timed_out, within the
// guard.
TEST_F(SshServer, SilentListenerDoesNotHangTheCaller) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr.sin_port is zero, so the kernel picks a free port; getsockname then reads it back for
    // the open.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);  // the kernel completes the handshake; nobody ever speaks
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    const auto start = clock_type::now();
    const ssh::open_result result =
        ssh::ssh_open({"127.0.0.1", ntohs(addr.sin_port), server.user, server.password});
    const double elapsed = seconds_since(start);
    // Closed only after the open returns, so the listener stays up for the whole attempt.
    close(fd);
    std::cout << "silent listener: open gave up after " << elapsed << " s\n";
    EXPECT_EQ(result.opened, nullptr);
    EXPECT_EQ(result.why, ssh::failure::timed_out) << result.detail;
    EXPECT_LT(elapsed, 12.0) << "hang guard only";
}

// A command that outlives the command bound returns timed_out with the output read so far and no
// exit status; the session must still run the next command.
TEST_F(SshServer, CommandThatNeverEndsGivesUpAndLeavesTheSessionUsable) {
    const ssh::open_result opened = open_server(server.password);
    ASSERT_NE(opened.opened, nullptr) << opened.detail;
    const auto start = clock_type::now();
    const ssh::command_result stuck = opened.opened->channel_exec("echo partial; sleep 60");
    const double elapsed = seconds_since(start);
    std::cout << "endless command: gave up after " << elapsed << " s\n";
    EXPECT_EQ(stuck.why, ssh::failure::timed_out);
    EXPECT_EQ(stuck.out, "partial\n");
    EXPECT_EQ(stuck.exit_status, std::nullopt);
    EXPECT_LT(elapsed, 17.0) << "hang guard only";
    const ssh::command_result next = opened.opened->channel_exec("echo still-here");
    EXPECT_EQ(next.why, ssh::failure::none) << next.detail;
    EXPECT_EQ(next.out, "still-here\n");
}

TEST_F(SshServer, ServerStoppedBetweenCommands) {
    // A private server, so stopping it leaves the shared one up for the other tests.
    sandbox_server own({.nginx = false});
    ASSERT_TRUE(own.details()) << "private sshd did not start";
    const ssh::open_result opened =
        ssh::ssh_open({own.details()->host, own.details()->port, server.user, server.password});
    ASSERT_NE(opened.opened, nullptr) << opened.detail;
    EXPECT_EQ(opened.opened->channel_exec("echo one").out, "one\n");
    own.stop();
    const ssh::command_result two = opened.opened->channel_exec("echo two");
    // With the server gone, the command fails as connection_lost and none of its output arrives.
    EXPECT_EQ(two.why, ssh::failure::connection_lost)
        << ssh::failure_text(two.why) << ", " << two.detail;
    EXPECT_EQ(two.out, "");
    // run_remote_command on the same dead session must also report a failure rather than succeed
    // with empty output.
    const ssh::command_result three = vorn::run_remote_command(*opened.opened, "echo three");
    EXPECT_NE(three.why, ssh::failure::none);
    EXPECT_EQ(three.out, "");
}

// This server asks for the password through keyboard-interactive prompts; a wrong answer is
// auth_failed, and the right one is reported as that method.
TEST_F(SshServer, KeyboardInteractiveIsAnsweredWithThePassword) {
    sandbox_server own({.nginx = false, .env = "VORN_SANDBOX_KBDINT=1"});
    ASSERT_TRUE(own.details()) << "private sshd did not start";
    const auto& d = *own.details();
    const ssh::open_result wrong = ssh::ssh_open({d.host, d.port, d.user, "wrong"});
    EXPECT_EQ(wrong.opened, nullptr);
    EXPECT_EQ(wrong.why, ssh::failure::auth_failed) << wrong.detail;
    const ssh::open_result opened = ssh::ssh_open({d.host, d.port, d.user, server.password});
    ASSERT_NE(opened.opened, nullptr) << opened.detail;
    EXPECT_EQ(opened.accepted_by, ssh::login_method::keyboard_interactive);
    EXPECT_EQ(opened.opened->channel_exec("echo kbd").out, "kbd\n");
}

TEST_F(SshServer, TwoSessionsOnTwoThreadsAtOnce) {
    std::vector<std::string> results(2);
    std::vector<bool> opened(2, false);
    // Each thread opens its own session and runs three commands that sleep, so the two sessions
    // overlap in time; each writes only its own slot of results.
    auto work = [&](int n) {
        const ssh::open_result s = open_server(server.password);
        opened[n] = s.opened != nullptr;
        if (!s.opened) return;
        for (int i = 0; i < 3; ++i) {
            const std::string cmd =
                "sleep 0.2; echo t" + std::to_string(n) + "-" + std::to_string(i);
            const ssh::command_result r = s.opened->channel_exec(cmd);
            results[n] += r.why == ssh::failure::none ? r.out : "<failed>\n";
        }
    };
    // Both may record the host at once: known_hosts must still hold whole lines.
    std::thread a(work, 0);
    std::thread b(work, 1);
    a.join();
    b.join();
    EXPECT_TRUE(opened[0]);
    EXPECT_TRUE(opened[1]);
    EXPECT_EQ(results[0], "t0-0\nt0-1\nt0-2\n");
    EXPECT_EQ(results[1], "t1-0\nt1-1\nt1-2\n");
    // Every newline in the file must end one entry that parses, so two threads recording the host
    // at once left no torn or interleaved lines.
    const std::string recorded = read_file(known_hosts());
    EXPECT_EQ(ssh::parse_known_hosts(recorded).size(),
              static_cast<std::size_t>(std::count(recorded.begin(), recorded.end(), '\n')))
        << recorded;
}

}  // namespace
