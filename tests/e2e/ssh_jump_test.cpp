// Logins through jump hosts (ProxyJump) against real sshds: the shared sandbox as the target and
// private ones as bastions. Each row is judged by OpenSSH's client on the same config and
// known_hosts (trust on first use, as ours: StrictHostKeyChecking accept-new), told to offer jump
// hosts no password, as ours never does; a login that works must show in the bastion's own log
// as the forwards it opened, and no login of ours may show there as a password attempt.
#include "ssh/session.h"
#include "support/files.h"
#include "support/sandbox_server.h"
#include "support/temp_dir.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn::test::closed_port;

using vorn::test::shell_quote;

using vorn::test::command_output;
using vorn::test::read_file;
namespace ssh = vorn::ssh;
namespace fs = std::filesystem;

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// A listener that takes connections and never says a word: an SSH server that hangs.
class silent_server {
  public:
    silent_server() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~silent_server() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

int forwards(const vorn::test::sandbox_server& bastion, int port) {
    return std::atoi(bastion.output_of("forwards", std::to_string(port)).c_str());
}

int password_attempts(const vorn::test::sandbox_server& server) {
    return std::atoi(server.output_of("password-attempts").c_str());
}

// OpenSSH's client on the same HOME: the config carries what its jump hosts' own ssh processes
// need too (they get -F but none of our -o options).
bool openssh_logs_in(const std::string& home, const std::string& host, int port,
                     const std::string& user, const std::string& password) {
    const std::string askpass = home + "/askpass.sh";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' " << shell_quote(password) << "\n";
    chmod(askpass.c_str(), 0700);
    const std::string cmd =
        "HOME=" + shell_quote(home) + " SSH_ASKPASS=" + shell_quote(askpass) +
        " SSH_ASKPASS_REQUIRE=force SSH_AUTH_SOCK= setsid -w timeout 30 ssh -F " +
        shell_quote(home + "/.ssh/config") + " -p " + std::to_string(port) + " -l " +
        shell_quote(user) + " " + shell_quote(host) + " true </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class SshJumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto d = vorn::test::read_sandbox_details();
        if (!d || geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs the sandbox (root)";
        target = *d;
        ssh::ssh_init();
    }

    // A HOME whose .ssh/config is `config` below the settings OpenSSH needs to judge alike, and
    // whose known_hosts holds `known_hosts`; `key` (a private key file), if any, is its
    // id_ed25519. Every host but the target "behind" is a jump host, which OpenSSH, like ours,
    // offers keys only.
    std::string make_home(const std::string& name, const std::string& config,
                          const std::string& known_hosts, const std::string& key = {}) {
        const std::string home = root_.path() + "/" + name;
        fs::create_directories(home + "/.ssh");
        chmod((home + "/.ssh").c_str(), 0700);
        if (!key.empty()) {
            fs::copy_file(key, home + "/.ssh/id_ed25519");
            chmod((home + "/.ssh/id_ed25519").c_str(), 0600);
        }
        std::ofstream(home + "/.ssh/config")
            << config
            << "\nHost * !behind\n  PasswordAuthentication no\n  KbdInteractiveAuthentication no\n"
            << "Host *\n  StrictHostKeyChecking accept-new\n  UserKnownHostsFile " << home
            << "/.ssh/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
            << "  IdentityFile " << home << "/.ssh/id_ed25519\n  ConnectTimeout 10\n"
            << "  NumberOfPasswordPrompts 1\n";
        std::ofstream(home + "/.ssh/known_hosts") << known_hosts;
        return home;
    }

    vorn::test::sandbox_details target;
    vorn::test::temp_dir root_;
    // Rows point HOME at homes of their own; this puts the test's back at the end.
    vorn::test::scoped_home as_home_{root_.path()};
};

// A key line for `name` that is not the server's: what a changed host key looks like.
std::string other_key_line(const std::string& dir, const std::string& name) {
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(dir + "/other")).c_str()) !=
        0) {
        return {};
    }
    std::istringstream pub(read_file(dir + "/other.pub"));
    std::string type, blob;
    pub >> type >> blob;
    return name + " " + type + " " + blob + "\n";
}

TEST_F(SshJumpTest, VerdictMatchesOpenSsh) {
    // The bastion takes passwords as well as keys: only what we offer keeps it to keys.
    vorn::test::sandbox_server bastion(
        {.nginx = false, .env = "VORN_SANDBOX_BASTION=1 VORN_SANDBOX_KEYS=1"});
    vorn::test::sandbox_server refusing(
        {.nginx = false, .env = "VORN_SANDBOX_BASTION=1 VORN_SANDBOX_PASSWORD=0"});
    ASSERT_TRUE(bastion.details() && refusing.details());
    const std::string keys = root_.path() + "/keys";
    ASSERT_EQ(bastion.run("client-keys", shell_quote(keys)), 0);
    const std::string hop_key = keys + "/plain_ed25519";
    const int b = bastion.details()->port;
    const int t = target.port;
    const int down = closed_port();
    const std::string u = target.user;
    const std::string hop = u + "@127.0.0.1:" + std::to_string(b);
    const std::string target_block = "Host behind\n  HostName 127.0.0.1\n";
    const std::string b_name = "[127.0.0.1]:" + std::to_string(b);
    const std::string changed_hop = other_key_line(root_.path(), b_name);
    const std::string changed_alias = replaced(changed_hop, b_name, "bastion-alias");
    const std::string changed_target =
        replaced(changed_hop, b_name, "[127.0.0.1]:" + std::to_string(t));
    ASSERT_FALSE(changed_hop.empty());
    const std::string alias_block =
        target_block + "  ProxyJump jump\nHost jump\n  HostName 127.0.0.1\n  Port " +
        std::to_string(b) + "\n  User " + u + "\n  HostKeyAlias bastion-alias\n";

    struct row {
        const char* name;
        std::string config;  // @HOP@ is the bastion as user@host:port
        std::string known_hosts;
        int port;                  // the typed port
        std::string detail_start;  // on a refusal, how our reason begins
        ssh::failure why;          // on a refusal
        int hop_forwards;          // forwards the bastion opens to itself on a login
        std::string other_known;   // @HOME@/other_known_hosts
        std::string not_recorded;  // a name that must not be added to known_hosts on a login
        bool hop_has_key = true;   // the home holds a key the bastion knows
    };
    const std::vector<row> rows = {
        {"one hop", target_block + "  ProxyJump @HOP@\n", "", t, "", ssh::failure::none, 0, "", ""},
        // OpenSSH refuses a hop with the same name as the host it leads to (a "jumphost loop"), so
        // the bastion's second turn goes by another of its names.
        {"two hops, the same bastion twice",
         target_block + "  ProxyJump @HOP@," + u + "@localhost:" + std::to_string(b) + "\n", "", t,
         "", ssh::failure::none, 1, "", ""},
        {"the hop's own ProxyJump comes first",
         target_block + "  ProxyJump jump\nHost jump\n  HostName 127.0.0.1\n  Port " +
             std::to_string(b) + "\n  User " + u + "\n  ProxyJump " + u +
             "@localhost:" + std::to_string(b) + "\n",
         "", t, "", ssh::failure::none, 1, "", ""},
        {"hop known under its HostKeyAlias", alias_block,
         replaced(read_file(bastion.details()->dir + "/ssh_host_ed25519_key.pub"), "ssh-ed25519",
                  "bastion-alias ssh-ed25519"),
         t, "", ssh::failure::none, 0, "", b_name + " "},
        {"another key under the hop's HostKeyAlias", alias_block, changed_alias, t,
         "jump host jump:" + std::to_string(b) + ": ", ssh::failure::host_key_changed, 0, "", ""},
        {"the target's UserKnownHostsFile holds another key",
         target_block + "  ProxyJump @HOP@\n  UserKnownHostsFile @HOME@/other_known_hosts\n", "", t,
         "the host key for [127.0.0.1]:" + std::to_string(t) + " differs from the one in ",
         ssh::failure::host_key_changed, 0, changed_target, ""},
        {"hop with a changed host key", target_block + "  ProxyJump @HOP@\n", changed_hop, t,
         "jump host 127.0.0.1:" + std::to_string(b) + ": ", ssh::failure::host_key_changed, 0, "",
         ""},
        {"hop that knows no key of ours", target_block + "  ProxyJump @HOP@\n", "", t,
         "jump host 127.0.0.1:" + std::to_string(b) +
             ": accepts no key of ours; the typed password is not offered to jump hosts: give it "
             "a key (ssh-copy-id) or load one into the agent",
         ssh::failure::auth_failed, 0, "", "", false},
        {"hop refusing the login",
         target_block + "  ProxyJump " + u +
             "@127.0.0.1:" + std::to_string(refusing.details()->port) + "\n",
         "", t, "jump host 127.0.0.1:" + std::to_string(refusing.details()->port) + ": ",
         ssh::failure::auth_failed, 0, "", ""},
        {"hop down",
         target_block + "  ProxyJump " + u + "@127.0.0.1:" + std::to_string(down) + "\n", "", t,
         "jump host 127.0.0.1:" + std::to_string(down) + ": ", ssh::failure::refused, 0, "", ""},
        {"target down behind the hop", target_block + "  ProxyJump @HOP@\n", "", down,
         "jump host 127.0.0.1:" + std::to_string(b) +
             " could not connect to 127.0.0.1:" + std::to_string(down),
         ssh::failure::refused, 0, "", ""},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string home_path = root_.path() + "/home" + std::to_string(n++);
        const std::string home =
            make_home("home" + std::to_string(n - 1),
                      replaced(replaced(r.config, "@HOP@", hop), "@HOME@", home_path),
                      r.known_hosts, r.hop_has_key ? hop_key : std::string());
        std::ofstream(home + "/other_known_hosts") << r.other_known;
        const std::string known = read_file(home + "/.ssh/known_hosts");
        const bool openssh = openssh_logs_in(home, "behind", r.port, u, target.password);
        // Ours starts from the same known_hosts OpenSSH started from.
        std::ofstream(home + "/.ssh/known_hosts", std::ios::trunc) << known;

        const int to_target = forwards(bastion, r.port);
        const int to_hop = forwards(bastion, b);
        const int passwords_before = password_attempts(bastion);
        setenv("HOME", home.c_str(), 1);
        unsetenv("SSH_AUTH_SOCK");
        const auto started = std::chrono::steady_clock::now();
        ssh::open_result opened = ssh::ssh_open({"behind", r.port, u, target.password});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(opened.opened != nullptr, openssh) << opened.detail;
        EXPECT_LT(took, std::chrono::seconds(11));
        // A hop never gets the password: a refused login there is a key it lacks.
        if (opened.why == ssh::failure::auth_failed) {
            EXPECT_EQ(opened.refusal, ssh::login_refusal::jump_host_needs_key) << opened.detail;
        }
        // The target's password never reached the bastion, however the hop ended.
        EXPECT_EQ(password_attempts(bastion), passwords_before);
        if (opened.opened) {
            const ssh::command_result echo = opened.opened->channel_exec("echo through");
            EXPECT_EQ(echo.out, "through\n") << echo.detail;
            opened.opened.reset();
            // The login really went through the bastion: it opened the forwards.
            EXPECT_EQ(forwards(bastion, r.port), to_target + 1);
            EXPECT_EQ(forwards(bastion, b), to_hop + r.hop_forwards);
            // Both host keys are on record now, the hop's under its alias where it has one.
            const std::string recorded = read_file(home + "/.ssh/known_hosts");
            EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(t) + " "), std::string::npos)
                << recorded;
            if (!r.not_recorded.empty()) {
                EXPECT_EQ(recorded.find(r.not_recorded), std::string::npos) << recorded;
            }
        } else {
            EXPECT_EQ(opened.why, r.why) << opened.detail;
            EXPECT_EQ(opened.detail.rfind(r.detail_start, 0), 0u) << opened.detail;
        }
    }
}

// A hop that takes the connection and then says nothing costs the one 10 s bound, not more, and
// the reason names it.
TEST_F(SshJumpTest, SilentHopEndsWithinTheBound) {
    silent_server silent;
    const std::string home =
        make_home("silent",
                  "Host behind\n  HostName 127.0.0.1\n  ProxyJump " + target.user +
                      "@127.0.0.1:" + std::to_string(silent.port()) + "\n",
                  "");
    setenv("HOME", home.c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    const ssh::open_result opened = ssh::ssh_open({"behind", target.port, target.user, "x"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(opened.opened);
    EXPECT_EQ(opened.why, ssh::failure::timed_out) << opened.detail;
    EXPECT_EQ(opened.detail.rfind("jump host 127.0.0.1:" + std::to_string(silent.port()) + ": ", 0),
              0u)
        << opened.detail;
    EXPECT_GT(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(11));
}

}  // namespace
