// Logins with keys, an agent and ~/.ssh/config against the real sshd, judged by OpenSSH's client on
// the same files and agent: for each row, our layer logs in exactly when OpenSSH does (with every
// prompt, passphrase or password, answered with the typed password), or, where the server hangs up
// during the keys, when OpenSSH does with the password alone.
#include "ssh/session.h"
#include "support/files.h"
#include "support/sandbox_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

namespace {

using vorn::test::shell_quote;

using vorn::test::command_output;
using vorn::test::read_file;
namespace ssh = vorn::ssh;
namespace fs = std::filesystem;

// An ssh-agent of our own on a socket in `dir`, ended by its pid.
class agent {
  public:
    explicit agent(const std::string& dir) : socket_(dir + "/agent.sock") {
        const std::string out = command_output("ssh-agent -s -a " + shell_quote(socket_));
        const auto at = out.find("SSH_AGENT_PID=");
        if (at != std::string::npos) pid_ = std::atoi(out.c_str() + at + 14);
    }
    ~agent() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    bool add(const std::string& key) const {
        return std::system(("SSH_AUTH_SOCK=" + shell_quote(socket_) + " ssh-add -q " +
                            shell_quote(key) + " 2>/dev/null")
                               .c_str()) == 0;
    }
    const std::string& socket() const { return socket_; }

  private:
    std::string socket_;
    pid_t pid_ = 0;
};

// An ssh-agent stand-in, in a child process of its own: it accepts every connection, reads what
// it is sent and never answers.
class hung_agent {
  public:
    explicit hung_agent(const std::string& path) : path_(path) {
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (listener >= 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 8) == 0) {
            pid_ = fork();
            if (pid_ == 0) serve(listener);
        }
        if (listener >= 0) close(listener);
    }
    ~hung_agent() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    hung_agent(const hung_agent&) = delete;
    hung_agent& operator=(const hung_agent&) = delete;

    bool listening() const { return pid_ > 0; }
    const std::string& path() const { return path_; }

  private:
    // System calls only: the child of a process with threads.
    [[noreturn]] static void serve(int listener) {
        pollfd fds[64] = {{listener, POLLIN, 0}};
        nfds_t count = 1;
        char sink[4096];
        for (;;) {
            if (poll(fds, count, -1) <= 0) continue;
            for (nfds_t i = 1; i < count; ++i) {
                // A connection the client closed stays open here; it is only never read again.
                if ((fds[i].revents & POLLIN) != 0 && read(fds[i].fd, sink, sizeof sink) <= 0) {
                    fds[i].events = 0;
                }
            }
            if ((fds[0].revents & POLLIN) != 0 && count < 64) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
            }
        }
    }

    std::string path_;
    pid_t pid_ = -1;
};

// How many file descriptors this process has open.
long open_descriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

struct client {
    std::string home;
    std::string agent_socket;  // empty: no SSH_AUTH_SOCK
};

// A HOME with .ssh holding `files` (name in keys dir -> name in .ssh, mode) and a config, in which
// @HOME@ stands for the new home.
std::string make_home(const std::string& root, const std::string& name, const std::string& keys,
                      const std::vector<std::tuple<std::string, std::string, int>>& files,
                      const std::string& config) {
    const std::string home = root + "/" + name;
    fs::create_directories(home + "/.ssh");
    chmod((home + "/.ssh").c_str(), 0700);
    for (const auto& [from, to, mode] : files) {
        fs::copy_file(keys + "/" + from, home + "/.ssh/" + to,
                      fs::copy_options::overwrite_existing);
        chmod((home + "/.ssh/" + to).c_str(), static_cast<mode_t>(mode));
    }
    // Always a file: OpenSSH's client is pointed at it with -F.
    std::string text = config;
    if (const auto at = text.find("@HOME@"); at != std::string::npos) text.replace(at, 6, home);
    std::ofstream(home + "/.ssh/config") << text;
    return home;
}

struct our_answer {
    bool opened = false;
    ssh::failure why = ssh::failure::none;
    std::string detail;
    ssh::login_method how = ssh::login_method::none;
    ssh::login_refusal refusal = ssh::login_refusal::none;
};

our_answer ours(const client& c, const std::string& host, int port, const std::string& user,
                const std::string& password) {
    setenv("HOME", c.home.c_str(), 1);
    if (c.agent_socket.empty()) {
        unsetenv("SSH_AUTH_SOCK");
    } else {
        setenv("SSH_AUTH_SOCK", c.agent_socket.c_str(), 1);
    }
    const ssh::open_result r = ssh::ssh_open({host, port, user, password});
    unsetenv("SSH_AUTH_SOCK");
    return {r.opened != nullptr, r.why, r.detail, r.accepted_by, r.refusal};
}

// OpenSSH's client on the same HOME and agent; every prompt (a passphrase or the password) gets
// `password` through SSH_ASKPASS. `password_only` leaves keys and agent out.
bool openssh_logs_in(const client& c, const std::string& host, int port, const std::string& user,
                     const std::string& password, bool password_only) {
    const std::string askpass = c.home + "/askpass.sh";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' " << shell_quote(password) << "\n";
    chmod(askpass.c_str(), 0700);
    std::string cmd = "HOME=" + shell_quote(c.home) + " SSH_ASKPASS=" + shell_quote(askpass) +
                      " SSH_ASKPASS_REQUIRE=force " +
                      (c.agent_socket.empty() || password_only
                           ? std::string("SSH_AUTH_SOCK= ")
                           : "SSH_AUTH_SOCK=" + shell_quote(c.agent_socket) + " ") +
                      "setsid -w ssh -F " + shell_quote(c.home + "/.ssh/config") +
                      " -o StrictHostKeyChecking=accept-new -o ConnectTimeout=10 "
                      "-o NumberOfPasswordPrompts=1 -o UserKnownHostsFile=" +
                      shell_quote(c.home + "/.ssh/known_hosts") + " ";
    // OpenSSH finds ~ through the password database, not HOME: the default files by name, and
    // only where it would use them itself, when the config names no IdentityFile for the host
    // (ssh -G then lists just its defaults, as ~/.ssh/id_*).
    std::istringstream resolved(command_output("ssh -G -F " + shell_quote(c.home + "/.ssh/config") +
                                               " -p " + std::to_string(port) + " -l " +
                                               shell_quote(user) + " " + shell_quote(host)));
    bool config_names_files = false;
    for (std::string line; std::getline(resolved, line);) {
        if (line.rfind("identityfile ", 0) == 0 && line.rfind("identityfile ~/.ssh/id_", 0) != 0) {
            config_names_files = true;
        }
    }
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        if (config_names_files) break;
        cmd += "-o IdentityFile=" + shell_quote(c.home + "/.ssh/" + name) + " ";
    }
    if (password_only) cmd += "-o PubkeyAuthentication=no ";
    cmd += "-p " + std::to_string(port) + " -l " + shell_quote(user) + " " + shell_quote(host) +
           " true </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class SshLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("VORN_SANDBOX_ENV") == nullptr || geteuid() != 0) {
            GTEST_SKIP() << "SKIPPED: needs the sandbox (root)";
        }
        ssh::ssh_init();
    }
    vorn::test::temp_dir root_;
    // Rows point HOME at homes of their own; this puts the test's back at the end.
    vorn::test::scoped_home as_home_{root_.path()};
};

TEST_F(SshLoginTest, VerdictMatchesOpenSsh) {
    vorn::test::sandbox_server keys_only(
        {.nginx = false, .env = "VORN_SANDBOX_KEYS=1 VORN_SANDBOX_PASSWORD=0"});
    vorn::test::sandbox_server few_tries(
        {.nginx = false, .env = "VORN_SANDBOX_KEYS=1 VORN_SANDBOX_MAXAUTHTRIES=2"});
    ASSERT_TRUE(keys_only.details() && few_tries.details());
    const std::string root = root_.path();
    const std::string keys = root + "/keys";
    for (const auto* s : {&keys_only, &few_tries}) {
        ASSERT_EQ(s->run("client-keys", shell_quote(keys)), 0);
    }
    // A key no server knows.
    ASSERT_EQ(std::system(
                  ("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(keys + "/stranger")).c_str()),
              0);
    // Both servers know the keys written last (client-keys writes fresh ones each time).
    std::string authorized;
    for (const char* name : {"plain_ed25519", "encrypted_ed25519", "loose_ed25519", "rsa"}) {
        authorized += read_file(keys + "/" + name + ".pub");
    }
    std::ofstream(keys_only.details()->dir + "/authorized_keys", std::ios::app) << authorized;

    agent known(root);
    ASSERT_TRUE(known.add(keys + "/plain_ed25519"));
    fs::create_directories(root + "/strangers");
    agent strangers(root + "/strangers");
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(strangers.add(keys + "/stranger_" + std::to_string(i)));
    const std::string dead_socket = root + "/no-agent.sock";

    const std::string user = keys_only.details()->user;
    const std::string password = keys_only.details()->password;
    struct row {
        const char* name;
        const vorn::test::sandbox_server* server;
        std::vector<std::tuple<std::string, std::string, int>> files;
        std::string config;
        std::string agent_socket;
        std::string typed_password;
        std::string detail_has;  // on a refusal, what our reason must name
        ssh::login_refusal refusal = ssh::login_refusal::none;  // on a refusal, which way
    };
    const std::string alias_config =
        "Host guarded\n  HostName 127.0.0.1\n  IdentityFile @HOME@/.ssh/work_key\n";
    const std::vector<row> rows = {
        {"default ed25519 file",
         &keys_only,
         {{"plain_ed25519", "id_ed25519", 0600}},
         "",
         "",
         password,
         ""},
        {"no key at all",
         &keys_only,
         {},
         "",
         "",
         password,
         "accepts only public keys",
         ssh::login_refusal::keys_only},
        {"encrypted key, typed password is its passphrase",
         &keys_only,
         {{"encrypted_ed25519", "id_ed25519", 0600}},
         "",
         "",
         password,
         ""},
        {"encrypted key, other password",
         &keys_only,
         {{"encrypted_ed25519", "id_ed25519", 0600}},
         "",
         "",
         password + "x",
         "cannot be opened",
         ssh::login_refusal::keys_only},
        {"key file others may read",
         &keys_only,
         {{"loose_ed25519", "id_ed25519", 0644}},
         "",
         "",
         password,
         "UNPROTECTED PRIVATE KEY FILE",
         ssh::login_refusal::unprotected_key},
        {"rsa key", &keys_only, {{"rsa", "id_rsa", 0600}}, "", "", password, ""},
        {"identity file named by the config",
         &keys_only,
         {{"plain_ed25519", "work_key", 0600}},
         alias_config,
         "",
         password,
         ""},
        // A config that names its own key keeps the default files out, as OpenSSH does.
        {"config names an unknown key, the default file holds a known one",
         &keys_only,
         {{"stranger", "work_key", 0600}, {"plain_ed25519", "id_ed25519", 0600}},
         alias_config,
         "",
         password,
         "accepts only public keys",
         ssh::login_refusal::keys_only},
        {"agent holding the key", &keys_only, {}, "", known.socket(), password, ""},
        {"agent not running",
         &keys_only,
         {},
         "",
         dead_socket,
         password,
         "not running",
         ssh::login_refusal::keys_only},
        {"five unknown agent keys, MaxAuthTries 2",
         &few_tries,
         {},
         "",
         strangers.socket(),
         password,
         ""},
        {"five unknown agent keys, wrong password",
         &few_tries,
         {},
         "",
         strangers.socket(),
         password + "x",
         "password not accepted",
         ssh::login_refusal::password_rejected},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string home =
            make_home(root, "home" + std::to_string(n++), keys, r.files, r.config);
        const client c{home, r.agent_socket};
        const bool aliased = !r.config.empty();
        const std::string host = aliased ? "guarded" : "127.0.0.1";
        const int port = r.server->details()->port;
        const bool openssh = openssh_logs_in(c, host, port, user, r.typed_password, false) ||
                             openssh_logs_in(c, host, port, user, r.typed_password, true);
        // Our own known_hosts: OpenSSH's run above may have recorded the host already.
        fs::remove(home + "/.ssh/known_hosts");
        const our_answer a = ours(c, host, port, user, r.typed_password);
        EXPECT_EQ(a.opened, openssh) << r.name << ": " << a.detail;
        if (a.opened) {
            // What the open says took the login, which decides whether sudo may get the password:
            // one server takes keys only, the other knows none of the agent's and takes the
            // password.
            EXPECT_EQ(a.how, r.server == &keys_only ? ssh::login_method::public_key
                                                    : ssh::login_method::password)
                << r.name;
        }
        if (!a.opened && !r.detail_has.empty()) {
            EXPECT_NE(a.detail.find(r.detail_has), std::string::npos) << r.name << ": " << a.detail;
            EXPECT_EQ(a.refusal, r.refusal) << r.name << ": " << a.detail;
        }
        if (aliased) {
            // The host key is recorded under the name OpenSSH resolves the alias to.
            const std::string g =
                command_output("ssh -G -F " + shell_quote(home + "/.ssh/config") + " -p " +
                               std::to_string(port) + " -l " + user + " " + host);
            const auto at = g.find("\nhostname ");
            ASSERT_NE(at, std::string::npos);
            const std::string name = g.substr(at + 10, g.find('\n', at + 1) - at - 10);
            EXPECT_EQ(read_file(home + "/.ssh/known_hosts")
                          .rfind("[" + name + "]:" + std::to_string(port) + " ", 0),
                      0u)
                << read_file(home + "/.ssh/known_hosts");
        }
    }
}

// A command from the config is never run: the login is refused before any connection, saying so.
TEST_F(SshLoginTest, ProxyCommandIsRefusedWithItsReason) {
    const std::string marker = root_.path() + "/ran";
    for (const std::string& config :
         {"Host behind\n  ProxyCommand touch " + marker + "\n",
          "Host behind\n  ProxyJump hop\nHost hop\n  ProxyCommand touch " + marker + "\n"}) {
        const std::string home = make_home(root_.path(), "command", "", {}, config);
        const our_answer a = ours({home, ""}, "behind", 22, "u", "p");
        EXPECT_FALSE(a.opened);
        EXPECT_EQ(a.why, ssh::failure::invalid_request);
        EXPECT_NE(a.detail.find("ProxyCommand (touch " + marker + ")"), std::string::npos)
            << a.detail;
        EXPECT_FALSE(fs::exists(marker));
    }
}

// A changed host key names both fingerprints as ssh-keygen -lf prints them.
TEST_F(SshLoginTest, ChangedHostKeyShowsBothFingerprints) {
    const auto sandbox = vorn::test::read_sandbox_details();
    ASSERT_TRUE(sandbox);
    const std::string root = root_.path();
    const std::string home = make_home(root, "changed", "", {}, "");
    ASSERT_EQ(
        std::system(("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(root + "/other")).c_str()),
        0);
    std::istringstream pub(read_file(root + "/other.pub"));
    std::string type, blob;
    pub >> type >> blob;
    std::ofstream(home + "/.ssh/known_hosts")
        << "[127.0.0.1]:" << sandbox->port << " " << type << " " << blob << "\n";
    const our_answer a =
        ours({home, ""}, "127.0.0.1", sandbox->port, sandbox->user, sandbox->password);
    ASSERT_EQ(a.why, ssh::failure::host_key_changed) << a.detail;
    for (const std::string& file :
         {sandbox->dir + "/ssh_host_ed25519_key.pub", root + "/other.pub"}) {
        std::istringstream line(command_output("ssh-keygen -lf " + shell_quote(file)));
        std::string bits, fingerprint;
        line >> bits >> fingerprint;
        ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
        EXPECT_NE(a.detail.find(fingerprint), std::string::npos)
            << fingerprint << " in " << a.detail;
    }
}

// An agent that accepts and never answers costs the login its share of the 10 s and no more: the
// open ends within the bound, the password still gets its turn, and the reason names the agent.
// No descriptor of the agent's connection is left behind.
TEST_F(SshLoginTest, HungAgentStaysWithinTheOpenBound) {
    vorn::test::sandbox_server keys_only(
        {.nginx = false, .env = "VORN_SANDBOX_KEYS=1 VORN_SANDBOX_PASSWORD=0"});
    vorn::test::sandbox_server keys_and_password({.nginx = false, .env = "VORN_SANDBOX_KEYS=1"});
    ASSERT_TRUE(keys_only.details() && keys_and_password.details());
    const hung_agent hung(root_.path() + "/hung-agent.sock");
    ASSERT_TRUE(hung.listening());
    struct row {
        const char* name;
        const vorn::test::sandbox_server* server;
        bool opens;
    };
    const row rows[] = {
        {"keys only: refused, naming the agent", &keys_only, false},
        {"keys and password: the password logs in", &keys_and_password, true},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string home = make_home(root_.path(), "hung" + std::to_string(n++), "", {}, "");
        const long descriptors = open_descriptors();
        const auto start = std::chrono::steady_clock::now();
        const our_answer a = ours({home, hung.path()}, "127.0.0.1", r.server->details()->port,
                                  r.server->details()->user, r.server->details()->password);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << r.name << ": " << seconds << " s, " << ssh::failure_text(a.why) << ": "
                  << a.detail << "\n";
        EXPECT_LT(seconds, 12.0);
        EXPECT_EQ(a.opened, r.opens) << a.detail;
        if (!r.opens) {
            EXPECT_EQ(a.why, ssh::failure::auth_failed);
            EXPECT_NE(
                a.detail.find("ssh-agent at SSH_AUTH_SOCK (" + hung.path() + ") did not answer"),
                std::string::npos)
                << a.detail;
        }
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

}  // namespace
