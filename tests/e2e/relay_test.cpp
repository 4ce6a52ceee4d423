// The test relay between OpenSSH's client and the sandbox sshd: each way of breaking the
// network must look to a real client like the fault it stands for, and the relay must leave no
// descriptor or thread behind.

#include "support/elapsed.h"
#include "support/files.h"
#include "support/process_figures.h"
#include "support/sandbox_details.h"
#include "support/tcp_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using vorn::test::command_output;
using vorn::test::read_file;

using vorn::test::open_descriptors;
using vorn::test::running_threads;
using vorn::test::seconds_since;
using vorn::test::tcp_relay;
using clock_type = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, double seconds) {
    const auto start = clock_type::now();
    while (!done()) {
        if (seconds_since(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct ssh_result {
    int status = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// A raw loopback client, for connections no SSH client should make.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = vorn::test::read_sandbox_details();
        if (!server_) {
            GTEST_SKIP() << "SKIPPED: no sandbox server (it needs root); the relay was not tried "
                            "against sshd";
        }
        char pattern[] = "/tmp/vorn-relay-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        // Through the environment, so the password never shows in a process list.
        setenv("SSHPASS", server_->password.c_str(), 1);
    }
    void TearDown() override {
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
    }

    std::string out_path() const { return scratch_ + "/out"; }

    // OpenSSH's client through `port`, running `command`; every option is fixed here, the
    // command is a literal of the test.
    ssh_result ssh(int port, const std::string& command, int connect_timeout = 5) {
        const std::string err_path = scratch_ + "/err";
        const std::string line =
            "sshpass -e ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
            "-o LogLevel=INFO -o ConnectTimeout=" +
            std::to_string(connect_timeout) + " -p " + std::to_string(port) + " '" + server_->user +
            "@127.0.0.1' '" + command + "' </dev/null >'" + out_path() + "' 2>'" + err_path + "'";
        const auto start = clock_type::now();
        const int raw = std::system(line.c_str());
        ssh_result r;
        r.seconds = seconds_since(start);
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(out_path());
        r.err = read_file(err_path);
        return r;
    }

    std::optional<vorn::test::sandbox_details> server_;
    std::string scratch_;
};

TEST_F(Relay, PassCarriesASessionBothWays) {
    tcp_relay relay(server_->port);
    ASSERT_TRUE(relay.ok());
    EXPECT_NE(relay.port(), server_->port);
    const ssh_result r = ssh(relay.port(), "echo ok");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(relay.accepted(), 1u);
    EXPECT_GT(relay.server_bytes(), 0u);
    EXPECT_GT(relay.client_bytes(), 0u);
    EXPECT_TRUE(wait_until([&] { return relay.open_connections() == 0; }, 5))
        << "the relay kept a finished session open";
}

// Each fault before a session exists, as OpenSSH's client reports it.
TEST_F(Relay, FaultsBeforeTheSessionFailTheClientQuickly) {
    // sshd's banner ("SSH-2.0-OpenSSH_...\r\n") is about 40 bytes; its KEXINIT follows at once
    // and is far longer, so 100 bytes ends inside the key exchange.
    constexpr std::size_t inside_kex = 100;
    struct row {
        const char* name;
        std::function<void(tcp_relay&)> arrange;
        const char* says;  // in the client's error output
        std::optional<std::uint64_t> server_bytes;
        std::optional<std::uint64_t> client_bytes;
        bool relay_sees_the_end = true;  // a stalled relay does not read, so it cannot
    };
    const row rows[] = {
        {"garbage instead of a banner", [](tcp_relay& r) { r.garbage(); }, "invalid characters", 0,
         0},
        {"stalled before the banner", [](tcp_relay& r) { r.stall(); }, "timed out", 0, 0, false},
        {"refused", [](tcp_relay& r) { r.refuse(); }, "Connection reset", 0, 0},
        {"cut inside the server's key exchange",
         [](tcp_relay& r) { r.cut_after_server_bytes(inside_kex); },
         "closed",
         inside_kex,
         {}},
        {"cut after 10 bytes of the client's banner",
         [](tcp_relay& r) { r.cut_after_client_bytes(10); },
         "Connection reset",
         {},
         10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tcp_relay relay(server_->port);
        ASSERT_TRUE(relay.ok());
        r.arrange(relay);
        const ssh_result result = ssh(relay.port(), "echo ok", 3);
        std::cout << r.name << ": failed after " << result.seconds << " s: " << result.err;
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(r.says), std::string::npos) << result.err;
        EXPECT_LT(result.seconds, 15.0) << "hang guard only";
        EXPECT_EQ(relay.accepted(), 1u);
        if (r.server_bytes) {
            EXPECT_EQ(relay.server_bytes(), *r.server_bytes);
        }
        if (r.client_bytes) {
            EXPECT_EQ(relay.client_bytes(), *r.client_bytes);
        }
        if (r.relay_sees_the_end) {
            EXPECT_TRUE(wait_until([&] { return relay.open_connections() == 0; }, 5))
                << "open: " << relay.open_connections();
        }
    }
}

TEST_F(Relay, CutDuringALongCommandEndsTheClientAtOnce) {
    tcp_relay relay(server_->port);
    ASSERT_TRUE(relay.ok());
    ssh_result r;
    std::thread client([&] { r = ssh(relay.port(), "echo started; sleep 30"); });
    const bool started =
        wait_until([&] { return read_file(out_path()).find("started") != std::string::npos; }, 15);
    EXPECT_TRUE(started) << "the command never started";
    EXPECT_EQ(relay.open_connections(), 1u);
    const auto cut_at = clock_type::now();
    relay.cut();
    EXPECT_EQ(relay.open_connections(), 0u);
    client.join();
    const double after_cut = seconds_since(cut_at);
    std::cout << "client ended " << after_cut << " s after the cut: " << r.err;
    EXPECT_EQ(r.status, 255);
    // The peer's reset, as ssh meets it: reading ("reset by peer") or writing ("Broken pipe").
    EXPECT_TRUE(r.err.find("reset by peer") != std::string::npos ||
                r.err.find("Broken pipe") != std::string::npos)
        << r.err;
    EXPECT_LT(after_cut, 10.0) << "hang guard only";
}

TEST_F(Relay, StallHoldsAnOpenSessionUntilPassResumesIt) {
    tcp_relay relay(server_->port);
    ASSERT_TRUE(relay.ok());
    // The command's second line waits for a file the test creates once the relay is stalled,
    // and says when it has gone out, so the stall lands before it whatever the machine's speed.
    const std::string go = server_->dir + "/marks/relay-go";
    const std::string sent = server_->dir + "/marks/relay-sent";
    std::filesystem::remove(go);
    std::filesystem::remove(sent);
    ssh_result r;
    std::thread client([&] {
        r = ssh(relay.port(), "echo started; while [ ! -e " + go +
                                  " ]; do sleep 0.05; done; echo done; : >" + sent);
    });
    ASSERT_TRUE(
        wait_until([&] { return read_file(out_path()).find("started") != std::string::npos; }, 15))
        << "the command never started";
    relay.stall();
    const std::uint64_t server_bytes = relay.server_bytes();
    std::ofstream{go};
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(sent); }, 15))
        << "the command never went on";
    // The server has sent "done"; a relay that forwarded it would show it at once.
    EXPECT_FALSE(wait_until([&] { return read_file(out_path()) != "started\n"; }, 1))
        << "output went through a stalled relay";
    EXPECT_EQ(relay.server_bytes(), server_bytes);
    EXPECT_EQ(relay.open_connections(), 1u);
    relay.pass();
    client.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "started\ndone\n");
    std::filesystem::remove(go);
    std::filesystem::remove(sent);
}

TEST_F(Relay, DestroyedRelayLeavesNoDescriptorOrThreadAndResetsItsConnections) {
    const std::size_t fds_before = open_descriptors();
    const std::size_t tasks_before = running_threads();
    int stalled = -1;
    int garbage = -1;
    {
        tcp_relay relay(server_->port);
        ASSERT_TRUE(relay.ok());
        EXPECT_EQ(running_threads(), tasks_before + 1);
        EXPECT_EQ(ssh(relay.port(), "echo ok").out, "ok\n");
        relay.stall();
        stalled = connect_to(relay.port());
        relay.garbage();
        garbage = connect_to(relay.port());
        ASSERT_GE(stalled, 0);
        ASSERT_GE(garbage, 0);
        EXPECT_TRUE(wait_until([&] { return relay.open_connections() == 2; }, 5))
            << "open: " << relay.open_connections();
        char first = 1;
        EXPECT_EQ(recv(garbage, &first, 1, 0), 1);
        EXPECT_EQ(first, '\0');
    }
    // Both held connections end with the relay (an error or an end, never "try again").
    for (int fd : {stalled, garbage}) {
        char byte[4096];
        ssize_t n = 0;
        while ((n = recv(fd, byte, sizeof byte, 0)) > 0) {
        }
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "recv gave " << n << " errno " << errno;
        close(fd);
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(running_threads(), tasks_before);
}

}  // namespace
