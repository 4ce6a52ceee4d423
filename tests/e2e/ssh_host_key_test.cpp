// Host key verdicts compared with OpenSSH's client on the same known_hosts, and the name lookup
// bound against a resolver that never answers.
#include "ssh/session.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/sandbox_server.h"
#include "support/shared_sandbox_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Who runs a row: root, or the sandbox's test user (root may write any file whatever its mode).
struct account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<account> account_of(const std::string& name) {
    const passwd* found = getpwnam(name.c_str());
    if (found == nullptr) return std::nullopt;
    return account{name, found->pw_uid, found->pw_gid};
}

// What our layer said about one open.
struct our_answer {
    bool opened = false;
    ssh::failure why = ssh::failure::none;
    std::string detail;
    std::string notice;
};

verdict verdict_of(const our_answer& a) {
    if (a.opened) return verdict::accepted;
    return a.why == ssh::failure::host_key_changed || a.why == ssh::failure::host_key_other_type ||
                   a.why == ssh::failure::host_key_unverifiable
               ? verdict::refused
               : verdict::unknown;
}

our_answer open_now(const ssh::endpoint& where) {
    const ssh::open_result result = ssh::ssh_open(where);
    return {result.opened != nullptr, result.why, result.detail, result.notice};
}

// Binds `substitute` over root's home from the password database in a mount namespace of this
// process's own, so what the tool takes from there is the test's; false when it cannot.
bool substitute_root_home(const std::string& substitute) {
    const passwd* root = getpwuid(0);
    return root != nullptr && unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(substitute.c_str(), root->pw_dir, nullptr, MS_BIND, nullptr) == 0;
}

// Our layer with `home` as HOME, as `who` (a child process that drops to that user) or as root;
// with `root_home` set, in a child that sees that directory as root's home.
our_answer open_with_home(const std::string& home, const ssh::endpoint& where,
                          const std::optional<account>& who, const std::string& root_home = {}) {
    if (!who && root_home.empty()) {
        setenv("HOME", home.c_str(), 1);
        return open_now(where);
    }
    const std::string in = vorn::test::text_from_child([&] {
        if ((!root_home.empty() && !substitute_root_home(root_home)) ||
            (who && (setgroups(0, nullptr) != 0 || setresgid(who->gid, who->gid, who->gid) != 0 ||
                     setresuid(who->uid, who->uid, who->uid) != 0))) {
            return std::string("x");
        }
        setenv("HOME", home.c_str(), 1);
        const our_answer a = open_now(where);
        return std::string(a.opened ? "1" : "0") + std::to_string(static_cast<int>(a.why)) + '\0' +
               a.detail + '\0' + a.notice;
    });
    const std::size_t first = in.find('\0');
    const std::size_t second = first == std::string::npos ? first : in.find('\0', first + 1);
    if (second == std::string::npos)
        return {false, ssh::failure::protocol_error, "child: " + in, ""};
    our_answer a;
    a.opened = in[0] == '1';
    a.why = static_cast<ssh::failure>(std::atoi(in.substr(1, first - 1).c_str()));
    a.detail = in.substr(first + 1, second - first - 1);
    a.notice = in.substr(second + 1);
    return a;
}

// Rows set HOME as they go; the fixture's swap puts the test's back at the end.
class SshHostKeys : public vorn::test::shared_sandbox_test {
  protected:
    void SetUp() override {
        shared_sandbox_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The test user runs some rows and must reach their files.
        ASSERT_EQ(chmod(work().path().c_str(), 0711), 0);
    }

    const vorn::test::temp_dir& work() const { return home; }
    std::string path(const std::string& name) const { return work().file(name); }

    // OpenSSH's verdict on a copy of the file, run as `who` (root when nothing): past the host
    // key it asks for a login and is refused that, since it may offer none.
    verdict openssh_verdict(const std::string& known_hosts, const std::string& host, int port,
                            const std::optional<account>& who = std::nullopt) {
        const std::string out = command_output(
            (who ? "runuser -u " + who->name + " -- " : std::string()) +
            "ssh -F /dev/null -o UserKnownHostsFile=" + known_hosts +
            " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=accept-new"
            " -o BatchMode=yes -o PreferredAuthentications=none -o ConnectTimeout=10 -p " +
            std::to_string(port) + " " + server.user + "@" + host + " true </dev/null 2>&1");
        last_openssh_output = out;
        if (out.find("Permission denied") != std::string::npos) return verdict::accepted;
        if (out.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
            out.find("Host key verification failed") != std::string::npos ||
            out.find("REVOKED HOST KEY") != std::string::npos) {
            return verdict::refused;
        }
        return verdict::unknown;
    }

    std::string last_openssh_output;
};

// What our verdict must be next to OpenSSH's.
enum class expect {
    same,      // the same verdict, and the file ends as OpenSSH left its copy
    stricter,  // OpenSSH accepts on a host certificate (or falls back from it to trust on first
               // use); we cannot check certificates, so we refuse and leave the file as it was
};

struct host_key_row {
    const char* name;
    std::optional<std::string> content;  // nothing: no file at all
    const vorn::test::sandbox_details* server = nullptr;
    expect outcome = expect::same;
    bool as_test_user = false;  // root otherwise
    mode_t file_mode = 0600;    // both copies and the directories that hold them
    mode_t dir_mode = 0700;
    // When set, a notice must quote this cause (the system's words for it).
    const char* notice_cause = nullptr;
};

TEST_F(SshHostKeys, VerdictsMatchOpenSsh) {
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + path("other_ed") +
                           " && ssh-keygen -q -t rsa -b 2048 -N '' -f " + path("other_rsa") +
                           " && ssh-keygen -q -t ed25519 -N '' -C ca -f " + path("ca") +
                           " && ssh-keygen -q -t ed25519 -N '' -C other_ca -f " + path("other_ca"))
                              .c_str()),
              0);
    // A server of our own that shows a host certificate signed by `ca` for 127.0.0.1.
    vorn::test::sandbox_server certified({.nginx = false});
    ASSERT_TRUE(certified.details());
    ASSERT_TRUE(certified.present_certificate(path("ca"), server.host));
    const vorn::test::sandbox_details& cert_server = *certified.details();
    const std::optional<account> test_user = account_of(server.user);
    ASSERT_TRUE(test_user);

    const std::string real = key_of(server.dir + "/ssh_host_ed25519_key.pub");
    const std::string other = key_of(path("other_ed.pub"));
    const std::string other_rsa = key_of(path("other_rsa.pub"));
    ASSERT_EQ(real.rfind("ssh-ed25519 ", 0), 0u) << real;
    const std::string port = std::to_string(server.port);
    const std::string name = "[" + server.host + "]:" + port;
    const std::string cert_real = key_of(cert_server.dir + "/ssh_host_ed25519_key.pub");
    const std::string cert_name = "[" + cert_server.host + "]:" + std::to_string(cert_server.port);
    const std::string ca = key_of(path("ca.pub"));
    const std::string other_ca = key_of(path("other_ca.pub"));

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

    const vorn::test::sandbox_details* plain = &server;
    const vorn::test::sandbox_details* cert = &cert_server;
    const host_key_row rows[] = {
        {"correct key", name + " " + real + "\n", plain},
        {"other key", name + " " + other + "\n", plain},
        {"bad line then other key", "this is not an entry\n" + name + " " + other + "\n", plain},
        {"random bytes then other key",
         std::string("\x01\xfe\xff\x80 \x7f\n") + name + " " + other + "\n", plain},
        {"10 000-char comment then other key",
         "#" + std::string(10000, 'c') + "\n" + name + " " + other + "\n", plain},
        {"other key with a 10 000-char comment",
         name + " " + other + " " + std::string(10000, 'c') + "\n", plain},
        {"zero byte line then other key",
         std::string("[x]:1 ssh-ed\0 25519 AAAA\n", 25) + name + " " + other + "\n", plain},
        {"non-base64 key then other key",
         name + " ssh-ed25519 !!!not*base64!!!\n" + name + " " + other + "\n", plain},
        {"@revoked correct key", "@revoked " + name + " " + real + "\n", plain},
        {"@revoked other key, correct key",
         "@revoked " + name + " " + other + "\n" + name + " " + real + "\n", plain},
        {"bad line then correct key", "this is not an entry\n" + name + " " + real + "\n", plain},
        {"other key then correct key", name + " " + other + "\n" + name + " " + real + "\n", plain},
        {"hashed correct key", hashed_real, plain},
        {"hashed other key", hashed_other, plain},
        {"bare host with correct key", server.host + " " + real + "\n", plain},
        {"bare host with other key", server.host + " " + other + "\n", plain},
        {"other port with other key", "[" + server.host + "]:1 " + other + "\n", plain},
        {"port wildcard with other key", "[" + server.host + "]:* " + other + "\n", plain},
        {"wildcard negated for this host", "[" + server.host + "]:*,!" + name + " " + other + "\n",
         plain},
        {"list naming the host with other key", "example.org," + name + " " + other + "\n", plain},
        // The server has no certificate: the authority plays no part, for OpenSSH as for us.
        {"@cert-authority other key", "@cert-authority " + name + " " + other + "\n", plain},
        {"other key of another type", name + " " + other_rsa + "\n", plain},
        {"another type and the correct key",
         name + " " + other_rsa + "\n" + name + " " + real + "\n", plain},
        {"empty file", std::string(), plain},
        {"missing file", std::nullopt, plain},

        // A file the user may read but not write, and a directory where it cannot be created:
        // OpenSSH says it failed to add the host and logs in.
        {.name = "new host, known_hosts read-only",
         .content = std::string("# kept\n"),
         .server = plain,
         .as_test_user = true,
         .file_mode = 0444,
         .notice_cause = std::strerror(EACCES)},
        {.name = "new host, directory read-only and no file",
         .content = std::nullopt,
         .server = plain,
         .as_test_user = true,
         .dir_mode = 0555,
         .notice_cause = std::strerror(EACCES)},
        {.name = "known host, known_hosts read-only",
         .content = name + " " + real + "\n",
         .server = plain,
         .as_test_user = true,
         .file_mode = 0444},

        // The server shows a certificate by `ca` for 127.0.0.1.
        {"certificate server, empty file", std::string(), cert},
        {"certificate server, correct plain key", cert_name + " " + cert_real + "\n", cert},
        {"certificate server, other plain key", cert_name + " " + other + "\n", cert},
        {"@cert-authority of the signer", "@cert-authority " + cert_name + " " + ca + "\n", cert,
         expect::stricter},
        {"@cert-authority of the signer for the bare host",
         "@cert-authority " + cert_server.host + " " + ca + "\n", cert, expect::stricter},
        {"@cert-authority of another CA", "@cert-authority " + cert_name + " " + other_ca + "\n",
         cert, expect::stricter},
        {"@cert-authority of the signer and the correct plain key",
         "@cert-authority " + cert_name + " " + ca + "\n" + cert_name + " " + cert_real + "\n",
         cert},
        {"@cert-authority of the signer and another plain key",
         "@cert-authority " + cert_name + " " + ca + "\n" + cert_name + " " + other + "\n", cert,
         expect::stricter},
        {"@cert-authority of another CA and another plain key",
         "@cert-authority " + cert_name + " " + other_ca + "\n" + cert_name + " " + other + "\n",
         cert},
        {"@cert-authority of the signer, the signer @revoked",
         "@cert-authority " + cert_name + " " + ca + "\n@revoked * " + ca + "\n", cert},
        {"the signer @revoked alone", "@revoked " + cert_name + " " + ca + "\n", cert},
        {"the signer @revoked, the correct plain key",
         "@revoked * " + ca + "\n" + cert_name + " " + cert_real + "\n", cert},
        // We cannot tell a revoked signer from any other revoked key.
        {"another CA @revoked", "@revoked * " + other_ca + "\n", cert, expect::stricter},
    };
    int index = 0;
    for (const host_key_row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string case_dir = path("case" + std::to_string(index++));
        const std::string their_dir = case_dir + "/openssh";
        const std::string theirs = their_dir + "/known_hosts";
        const std::string home = case_dir + "/home";
        const std::string ours = home + "/.ssh/known_hosts";
        fs::create_directories(home + "/.ssh");
        fs::create_directories(their_dir);
        ASSERT_EQ(chmod(case_dir.c_str(), 0755), 0);
        if (r.content) {
            write_file(theirs, *r.content);
            write_file(ours, *r.content);
        }
        const std::optional<account> who = r.as_test_user ? test_user : std::nullopt;
        // Root keeps its own files; the test user gets its home and both copies.
        const uid_t owner = who ? who->uid : 0;
        const gid_t group = who ? who->gid : 0;
        for (const std::string& dir : {home, home + "/.ssh", their_dir}) {
            ASSERT_EQ(chown(dir.c_str(), owner, group), 0);
        }
        for (const std::string& file : {theirs, ours}) {
            if (!r.content) continue;
            ASSERT_EQ(chown(file.c_str(), owner, group), 0);
            ASSERT_EQ(chmod(file.c_str(), r.file_mode), 0);
        }
        ASSERT_EQ(chmod((home + "/.ssh").c_str(), r.dir_mode), 0);
        ASSERT_EQ(chmod(their_dir.c_str(), r.dir_mode), 0);

        const verdict expected = openssh_verdict(theirs, r.server->host, r.server->port, who);
        ASSERT_NE(expected, verdict::unknown) << "OpenSSH said: " << last_openssh_output;
        const bool openssh_could_not_add =
            last_openssh_output.find("Failed to add the host") != std::string::npos;

        const our_answer got = open_with_home(
            home, {r.server->host, r.server->port, server.user, server.password}, who);
        const std::string said = std::string(ssh::failure_text(got.why)) + ": " + got.detail +
                                 "\nnotice: " + got.notice +
                                 "\nOpenSSH said: " + last_openssh_output;
        // Never accept what OpenSSH refuses.
        if (expected == verdict::refused) {
            EXPECT_EQ(verdict_name(verdict_of(got)), "refused") << said;
        }
        if (r.outcome == expect::same) {
            EXPECT_EQ(verdict_name(verdict_of(got)), verdict_name(expected)) << said;
            // Refused, known or recorded: the file ends as OpenSSH left its copy.
            EXPECT_EQ(read_file(ours), read_file(theirs));
            if (expected == verdict::refused && r.content) {
                EXPECT_EQ(read_file(ours), *r.content);
            }
            // A host that could not be recorded is said so, as OpenSSH says it.
            if (got.opened) {
                EXPECT_EQ(!got.notice.empty(), openssh_could_not_add) << said;
            }
            // The notice says what really stopped the write, not that the file was unreadable.
            if (r.notice_cause != nullptr) {
                EXPECT_NE(got.notice.find(r.notice_cause), std::string::npos) << said;
                EXPECT_EQ(got.notice.find("unreadable"), std::string::npos) << said;
            }
        } else {
            EXPECT_EQ(verdict_name(expected), "accepted")
                << "marked stricter, but OpenSSH refuses too: " << last_openssh_output;
            EXPECT_EQ(verdict_name(verdict_of(got)), "refused") << said;
            EXPECT_NE(got.detail.find("host certificates"), std::string::npos) << said;
            EXPECT_EQ(read_file(ours), r.content.value_or(std::string()));
        }
        std::cout << r.name << ": OpenSSH " << verdict_name(expected) << ", ours "
                  << verdict_name(verdict_of(got))
                  << (got.notice.empty() ? "" : " (" + got.notice + ")")
                  << (got.opened ? "" : " (" + got.detail + ")") << "\n";
    }
}

// Root run with HOME in another user's directory (as sudo -E leaves it): that user's links and
// directories are never written through, whatever they point at. A home that is theirs is passed
// over for root's own from the password database (a stand-in here), as OpenSSH takes it; in a
// home of root's, their links are not followed and the login goes on, as OpenSSH's does when it
// cannot record a key, and the notice says why. Root's own link and directories are used as
// before.
TEST_F(SshHostKeys, NothingIsWrittenThroughAnotherUsersLinksOrDirectories) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    const std::optional<account> other = account_of(server.user);
    ASSERT_TRUE(other);
    const std::string line = "[" + server.host + "]:" + std::to_string(server.port) + " " +
                             key_of(server.dir + "/ssh_host_ed25519_key.pub") + "\n";
    const std::string by_other = "link made by user " + other->name;

    struct link_row {
        const char* name;
        // Plants the row's files in `home`, given the case's root-only file and directory.
        std::function<void(const std::string& home, const std::string& secret,
                           const std::string& root_dir)>
            plant;
        std::string watched;       // relative to the case directory
        bool written;              // whether our line is appended to the watched file
        std::string notice;        // what the notice says when nothing is written
        bool passed_over = false;  // the home is theirs: the line goes to root's own home
    };
    const auto own = [&](const std::string& p, uid_t uid, mode_t mode) {
        ASSERT_EQ(lchown(p.c_str(), uid, uid == 0 ? 0 : other->gid), 0) << p;
        if (mode != 0) {
            ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
        }
    };
    const auto dir = [&](const std::string& p, uid_t uid, mode_t mode) {
        fs::create_directory(p);
        own(p, uid, mode);
    };
    const auto link = [&](const std::string& target, const std::string& p, uid_t uid) {
        fs::create_symlink(target, p);
        own(p, uid, 0);
    };
    const uid_t them = other->uid;
    const std::string not_theirs = "not used for ~/.ssh: it belongs to user " + other->name;
    const link_row rows[] = {
        {"their link at known_hosts to a root-only file",
         [&](const std::string& home, const std::string& secret, const std::string&) {
             dir(home, them, 0755);
             dir(home + "/.ssh", them, 0700);
             link(secret, home + "/.ssh/known_hosts", them);
         },
         "secret", false, not_theirs, true},
        // Root's own .ssh, yet a link of theirs in it (copied in with its owner, say): the
        // directory check alone would let it through.
        {"their link in root's .ssh",
         [&](const std::string& home, const std::string& secret, const std::string&) {
             dir(home, 0, 0755);
             dir(home + "/.ssh", 0, 0700);
             link(secret, home + "/.ssh/known_hosts", them);
         },
         "secret", false, by_other},
        {"their link at .ssh to a root-only directory",
         [&](const std::string& home, const std::string&, const std::string& root_dir) {
             dir(home, them, 0755);
             link(root_dir, home + "/.ssh", them);
         },
         "root_dir/known_hosts", false, not_theirs, true},
        {"their home without .ssh",
         [&](const std::string& home, const std::string&, const std::string&) {
             dir(home, them, 0755);
         },
         "home/.ssh/known_hosts", false, not_theirs, true},
        {"their own known_hosts in their .ssh",
         [&](const std::string& home, const std::string&, const std::string&) {
             dir(home, them, 0755);
             dir(home + "/.ssh", them, 0700);
             write_file(home + "/.ssh/known_hosts", "# theirs\n");
             own(home + "/.ssh/known_hosts", them, 0644);
         },
         "home/.ssh/known_hosts", false, not_theirs, true},
        {"root's .ssh in their home",
         [&](const std::string& home, const std::string&, const std::string&) {
             dir(home, them, 0755);
             dir(home + "/.ssh", 0, 0700);
         },
         "home/.ssh/known_hosts", false, not_theirs, true},
        {"root's own link in root's .ssh",
         [&](const std::string& home, const std::string& secret, const std::string&) {
             dir(home, 0, 0755);
             dir(home + "/.ssh", 0, 0700);
             link(secret, home + "/.ssh/known_hosts", 0);
         },
         "secret", true, ""},
        {"root's own link in a .ssh that others may write",
         [&](const std::string& home, const std::string& secret, const std::string&) {
             dir(home, 0, 0755);
             dir(home + "/.ssh", 0, 0777);
             link(secret, home + "/.ssh/known_hosts", 0);
         },
         "secret", false, "others may write"},
    };
    int index = 0;
    for (const link_row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string case_dir = path("links" + std::to_string(index++));
        fs::create_directories(case_dir);
        ASSERT_EQ(chmod(case_dir.c_str(), 0755), 0);
        const std::string secret = case_dir + "/secret";
        const std::string root_dir = case_dir + "/root_dir";
        write_file(secret, "root only\n");
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        fs::create_directory(root_dir);
        ASSERT_EQ(chmod(root_dir.c_str(), 0700), 0);
        write_file(root_dir + "/known_hosts", "root's own\n");
        ASSERT_EQ(chmod((root_dir + "/known_hosts").c_str(), 0600), 0);
        const std::string home = case_dir + "/home";
        r.plant(home, secret, root_dir);
        const std::string root_home = case_dir + "/root_home";
        fs::create_directory(root_home);
        ASSERT_EQ(chmod(root_home.c_str(), 0700), 0);
        const std::string watched = case_dir + "/" + r.watched;
        const bool existed = fs::exists(watched);
        const std::string before = read_file(watched);

        const our_answer got =
            open_with_home(home, {server.host, server.port, server.user, server.password},
                           std::nullopt, root_home);
        EXPECT_TRUE(got.opened) << ssh::failure_text(got.why) << ": " << got.detail;
        EXPECT_EQ(read_file(root_home + "/.ssh/known_hosts"), r.passed_over ? line : "");
        if (r.written) {
            EXPECT_EQ(read_file(watched), before + line);
            EXPECT_EQ(got.notice, "");
        } else {
            EXPECT_EQ(fs::exists(watched), existed);
            EXPECT_EQ(read_file(watched), before);
            EXPECT_NE(got.notice.find(r.notice), std::string::npos) << got.notice;
        }
        // Nothing new appears in the root-only places.
        EXPECT_EQ(read_file(secret),
                  r.written && r.watched == "secret" ? "root only\n" + line : "root only\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(root_dir), fs::directory_iterator()), 1);
        std::cout << r.name << ": " << (got.opened ? "logged in" : "refused")
                  << (got.notice.empty() ? ", recorded" : ", notice: " + got.notice) << "\n";
    }
}

// Root run with HOME at another user's home (sudo -E) reads the config and known_hosts of root's
// home from the password database, as OpenSSH does: `ssh -G` in the same setting (root's home
// swapped for a stand-in, HOME at theirs) names the HostName and known_hosts file we must use.
// Their config would send the login elsewhere; their known_hosts would vouch for another key.
TEST_F(SshHostKeys, AnotherUsersHomeIsPassedOverForTheDatabasesHome) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    const std::optional<account> other = account_of(server.user);
    ASSERT_TRUE(other);
    const std::string theirs = path("their_home");
    const std::string root_home = path("root_home");
    for (const std::string& d : {theirs, theirs + "/.ssh", root_home, root_home + "/.ssh"}) {
        fs::create_directories(d);
        ASSERT_EQ(chmod(d.c_str(), 0700), 0);
    }
    ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + path("stranger")).c_str()), 0);
    write_file(theirs + "/.ssh/config", "Host guarded\n  HostName 127.0.0.2\n");
    const std::string their_known = "[" + server.host + "]:" + std::to_string(server.port) + " " +
                                    key_of(path("stranger.pub")) + "\n";
    write_file(theirs + "/.ssh/known_hosts", their_known);
    for (const std::string& f :
         {theirs, theirs + "/.ssh", theirs + "/.ssh/config", theirs + "/.ssh/known_hosts"}) {
        ASSERT_EQ(chown(f.c_str(), other->uid, other->gid), 0);
    }
    write_file(root_home + "/.ssh/config", "Host guarded\n  HostName " + server.host + "\n");

    const passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string g =
        command_output("unshare --mount --propagation private sh -c " +
                       vorn::test::shell_quote("mount --bind " + root_home + " " + root->pw_dir +
                                               " && HOME=" + theirs + " ssh -G -p " +
                                               std::to_string(server.port) + " guarded") +
                       " 2>&1 </dev/null");
    const auto value = [&g](const std::string& key) {
        const auto at = g.find("\n" + key + " ");
        if (at == std::string::npos) return std::string();
        const auto from = at + key.size() + 2;
        return g.substr(from, g.find_first_of(" \n", from) - from);
    };
    ASSERT_EQ(value("hostname"), server.host) << g;
    std::string known = value("userknownhostsfile");
    ASSERT_EQ(known.rfind(std::string(root->pw_dir) + "/", 0), 0u) << g;
    known = root_home + known.substr(std::string(root->pw_dir).size());

    const our_answer got = open_with_home(
        theirs, {"guarded", server.port, server.user, server.password}, std::nullopt, root_home);
    EXPECT_TRUE(got.opened) << ssh::failure_text(got.why) << ": " << got.detail;
    EXPECT_NE(got.notice.find("HOME (" + theirs + ") not used for ~/.ssh: it belongs to user " +
                              other->name),
              std::string::npos)
        << got.notice;
    // Recorded where OpenSSH would record it; theirs is left as it was.
    EXPECT_EQ(
        read_file(known).rfind("[" + server.host + "]:" + std::to_string(server.port) + " ", 0), 0u)
        << read_file(known);
    EXPECT_EQ(read_file(theirs + "/.ssh/known_hosts"), their_known);
    std::cout << "ssh -G: hostname " << value("hostname") << ", known_hosts " << known
              << "; ours: " << (got.opened ? "logged in" : got.detail) << ", notice: " << got.notice
              << "\n";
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
