// Host key verdicts compared with OpenSSH's client on the same known_hosts, and the name lookup
// bound against a resolver that never answers.
#include "ssh/session.h"
#include "support/files.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using vorn::test::command_output;
using vorn::test::read_file;

namespace ssh = vorn::ssh;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// "type base64" of a public key file, without its comment.
std::string key_of(const std::string& pub_file) {
    std::istringstream in(read_file(pub_file));
    std::string type;
    std::string blob;
    in >> type >> blob;
    return type + " " + blob;
}

enum class verdict { accepted, refused, unknown };

const char* verdict_name(verdict v) {
    return v == verdict::accepted ? "accepted" : v == verdict::refused ? "refused" : "unknown";
}

class SshHostKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        auto d = vorn::test::read_sandbox_details();
        if (!d) {
            std::cerr << "\n*** SKIPPED: no sandbox server (run ctest as root so "
                         "scripts/ssh_sandbox.sh can start it) ***\n\n";
            GTEST_SKIP() << "no sandbox server: the end-to-end tests need root";
        }
        server = *d;
        ASSERT_TRUE(work.valid());
        if (const char* old = std::getenv("HOME")) old_home = old;
        ssh::ssh_init();
    }
    void TearDown() override {
        if (old_home) setenv("HOME", old_home->c_str(), 1);
    }

    std::string path(const std::string& name) const { return work.file(name); }

    // OpenSSH's verdict on a copy of the file: past the host key it asks for a login and is
    // refused that, since it may offer none.
    verdict openssh_verdict(const std::string& known_hosts) {
        const std::string out = command_output(
            "ssh -F /dev/null -o UserKnownHostsFile=" + known_hosts +
            " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=accept-new"
            " -o BatchMode=yes -o PreferredAuthentications=none -o ConnectTimeout=10 -p " +
            std::to_string(server.port) + " " + server.user + "@" + server.host +
            " true </dev/null 2>&1");
        last_openssh_output = out;
        if (out.find("Permission denied") != std::string::npos) return verdict::accepted;
        if (out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
            out.find("Host key verification failed") != std::string::npos ||
            out.find("REVOKED HOST KEY") != std::string::npos) {
            return verdict::refused;
        }
        return verdict::unknown;
    }

    vorn::test::sandbox_details server;
    vorn::test::temp_dir work;
    std::optional<std::string> old_home;
    std::string last_openssh_output;
};

TEST_F(SshHostKeys, VerdictsMatchOpenSsh) {
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + path("other_ed") +
                           " && ssh-keygen -q -t rsa -b 2048 -N '' -f " + path("other_rsa"))
                              .c_str()),
              0);
    const std::string real = key_of(server.dir + "/ssh_host_ed25519_key.pub");
    const std::string other = key_of(path("other_ed.pub"));
    const std::string other_rsa = key_of(path("other_rsa.pub"));
    ASSERT_EQ(real.rfind("ssh-ed25519 ", 0), 0u) << real;
    const std::string port = std::to_string(server.port);
    const std::string name = "[" + server.host + "]:" + port;

    // A hashed line for the real key, hashed by OpenSSH's own tool.
    write_file(path("to_hash"), name + " " + real + "\n");
    ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + path("to_hash") + " >/dev/null 2>&1").c_str()),
              0);
    const std::string hashed_real = read_file(path("to_hash"));
    ASSERT_EQ(hashed_real.rfind("|1|", 0), 0u) << hashed_real;
    write_file(path("to_hash"), name + " " + other + "\n");
    ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + path("to_hash") + " >/dev/null 2>&1").c_str()),
              0);
    const std::string hashed_other = read_file(path("to_hash"));

    struct row {
        const char* name;
        std::optional<std::string> content;  // nothing: no file at all
    };
    const row rows[] = {
        {"correct key", name + " " + real + "\n"},
        {"other key", name + " " + other + "\n"},
        {"bad line then other key", "this is not an entry\n" + name + " " + other + "\n"},
        {"random bytes then other key",
         std::string("\x01\xfe\xff\x80 \x7f\n") + name + " " + other + "\n"},
        {"10 000-char comment then other key",
         "#" + std::string(10000, 'c') + "\n" + name + " " + other + "\n"},
        {"other key with a 10 000-char comment",
         name + " " + other + " " + std::string(10000, 'c') + "\n"},
        {"zero byte line then other key",
         std::string("[x]:1 ssh-ed\0 25519 AAAA\n", 25) + name + " " + other + "\n"},
        {"non-base64 key then other key",
         name + " ssh-ed25519 !!!not*base64!!!\n" + name + " " + other + "\n"},
        {"@revoked correct key", "@revoked " + name + " " + real + "\n"},
        {"@revoked other key, correct key",
         "@revoked " + name + " " + other + "\n" + name + " " + real + "\n"},
        {"bad line then correct key", "this is not an entry\n" + name + " " + real + "\n"},
        {"other key then correct key", name + " " + other + "\n" + name + " " + real + "\n"},
        {"hashed correct key", hashed_real},
        {"hashed other key", hashed_other},
        {"bare host with correct key", server.host + " " + real + "\n"},
        {"bare host with other key", server.host + " " + other + "\n"},
        {"other port with other key", "[" + server.host + "]:1 " + other + "\n"},
        {"port wildcard with other key", "[" + server.host + "]:* " + other + "\n"},
        {"wildcard negated for this host", "[" + server.host + "]:*,!" + name + " " + other + "\n"},
        {"list naming the host with other key", "example.org," + name + " " + other + "\n"},
        {"@cert-authority other key", "@cert-authority " + name + " " + other + "\n"},
        {"other key of another type", name + " " + other_rsa + "\n"},
        {"another type and the correct key",
         name + " " + other_rsa + "\n" + name + " " + real + "\n"},
        {"empty file", std::string()},
        {"missing file", std::nullopt},
    };
    int index = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string case_dir = path("case" + std::to_string(index++));
        const std::string theirs = case_dir + "/openssh_known_hosts";
        const std::string home = case_dir + "/home";
        const std::string ours = home + "/.ssh/known_hosts";
        fs::create_directories(home + "/.ssh");
        if (r.content) {
            write_file(theirs, *r.content);
            write_file(ours, *r.content);
        }
        const verdict expected = openssh_verdict(theirs);
        ASSERT_NE(expected, verdict::unknown) << "OpenSSH said: " << last_openssh_output;

        setenv("HOME", home.c_str(), 1);
        const ssh::open_result result =
            ssh::ssh_open({server.host, server.port, server.user, server.password});
        const verdict ours_verdict = result.opened ? verdict::accepted
                                     : result.why == ssh::failure::host_key_changed ||
                                             result.why == ssh::failure::host_key_other_type
                                         ? verdict::refused
                                         : verdict::unknown;
        EXPECT_EQ(verdict_name(ours_verdict), verdict_name(expected))
            << ssh::failure_text(result.why) << ": " << result.detail
            << "\nOpenSSH said: " << last_openssh_output;
        // Refused, known or recorded: the file ends as OpenSSH left its copy.
        EXPECT_EQ(read_file(ours), read_file(theirs));
        if (expected == verdict::refused && r.content) {
            EXPECT_EQ(read_file(ours), *r.content);
        }
        std::cout << r.name << ": " << verdict_name(expected) << "\n";
    }
}

// A UDP socket on a loopback address's DNS port that reads nothing and answers nothing.
int silent_resolver(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SshNameLookup, ResolverThatNeverAnswersStaysWithinTheOpenBound) {
    if (geteuid() != 0) {
        std::cerr << "\n*** SKIPPED: a private resolv.conf needs root ***\n\n";
        GTEST_SKIP() << "a private resolv.conf over /etc/resolv.conf needs root";
    }
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string resolv = dir.file("resolv.conf");
    // The longest waits the resolver allows: without our bound the lookup would take minutes.
    write_file(resolv, "nameserver 127.0.0.77\noptions timeout:30 attempts:5\n");
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Own mount namespace: /etc/resolv.conf changes for this process only.
        std::string line = "setup failed\n";
        const int dns = silent_resolver("127.0.0.77");
        if (dns >= 0 && unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0) {
            const auto start = clock_type::now();
            const ssh::open_result result =
                ssh::ssh_open({"vorn-guard-silent-dns.test", 22, "u", "p"});
            const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
            char probe[512];
            const bool asked = recv(dns, probe, sizeof probe, MSG_DONTWAIT) > 0;
            line = std::to_string(static_cast<int>(result.why)) + " " + std::to_string(elapsed) +
                   " " + (asked ? "asked" : "not-asked") + " " + (result.opened ? "open" : "none") +
                   "\n";
        }
        const ssize_t ignored = write(report[1], line.data(), line.size());
        static_cast<void>(ignored);
        _exit(0);
    }
    close(report[1]);
    pollfd p{report[0], POLLIN, 0};
    const bool answered = poll(&p, 1, 30000) > 0;
    std::string line;
    char buffer[256];
    ssize_t n = 0;
    while (answered && (n = read(report[0], buffer, sizeof buffer)) > 0) line.append(buffer, n);
    close(report[0]);
    if (!answered) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(answered) << "the open did not come back within 30 s";
    std::istringstream in(line);
    int why = -1;
    double elapsed = 0;
    std::string asked;
    std::string opened;
    in >> why >> elapsed >> asked >> opened;
    ASSERT_FALSE(in.fail()) << line;
    std::cout << "silent resolver: open gave up after " << elapsed << " s with "
              << ssh::failure_text(static_cast<ssh::failure>(why)) << "\n";
    EXPECT_EQ(asked, "asked") << "the lookup never reached the silent resolver";
    EXPECT_EQ(opened, "none");
    EXPECT_TRUE(why == static_cast<int>(ssh::failure::timed_out) ||
                why == static_cast<int>(ssh::failure::name_not_resolved))
        << ssh::failure_text(static_cast<ssh::failure>(why));
    EXPECT_LT(elapsed, 12.0) << "hang guard only";
}

}  // namespace
