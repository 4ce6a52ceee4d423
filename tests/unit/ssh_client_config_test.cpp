// What the tool takes from an ssh config, judged by OpenSSH's own resolution of the same file:
// `ssh -G -F FILE -p PORT -l USER HOST` runs here on each snippet and the keys the login uses are
// compared with read_client_config. Which config files are followed at all (owner and mode),
// judged by `ssh -G` run as a throw-away user; files that are not plain files. Also the ProxyJump
// list forms.
#include "ssh/client_config.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::test::shell_quote;

namespace ssh = vorn::ssh;
using vorn::test::command_output;

// OpenSSH expands ~ with the password database's home, whatever HOME says.
std::string database_home() {
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_dir : "";
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// ssh -G's answer, key -> values in order.
std::multimap<std::string, std::string> openssh_resolution(const std::string& file,
                                                           const std::string& host, int port,
                                                           const std::string& user) {
    const std::string out =
        command_output("ssh -G -F " + shell_quote(file) + " -p " + std::to_string(port) + " -l " +
                       shell_quote(user) + " " + shell_quote(host) + " 2>/dev/null </dev/null");
    std::multimap<std::string, std::string> keys;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos) keys.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return keys;
}

std::string first(const std::multimap<std::string, std::string>& keys, const std::string& key) {
    const auto at = keys.find(key);
    return at == keys.end() ? std::string() : at->second;
}

TEST(ClientConfig, ResolvesAsOpenSshDoes) {
    if (std::system("command -v ssh >/dev/null") != 0) GTEST_SKIP() << "no OpenSSH client";
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string home = database_home();
    const std::string included = dir.file("included.conf");
    std::ofstream(included) << "HostKeyAlias from-include\nIdentityFile /keys/included\n";
    struct row {
        const char* name;
        std::string config;  // @DIR@ is the test's directory
        std::string host;
    };
    const std::vector<row> rows = {
        {"nothing for the host", "Host other\n  HostName 10.1.1.1\n", "target"},
        {"HostName, files in order, ~ and %d",
         "Host target\n  HostName 10.0.0.5\n  IdentityFile ~/.ssh/one\n  IdentityFile "
         "%d/two\nHost *\n  IdentityFile /keys/three\n",
         "target"},
        {"patterns: wildcard, and a negation that wins",
         "Host *.example !bad.example\n  HostKeyAlias wild\nHost *\n  HostKeyAlias star\n",
         "bad.example"},
        {"patterns: wildcard matches", "Host *.example !bad.example\n  HostKeyAlias wild\n",
         "good.example"},
        {"the first value given stays",
         "Host target\n  HostKeyAlias first\n  IdentitiesOnly no\nHost *\n  HostKeyAlias "
         "second\n  IdentitiesOnly yes\n",
         "target"},
        {"IdentitiesOnly from Host *", "Host *\n  IdentitiesOnly yes\n", "target"},
        {"ProxyJump before ProxyCommand",
         "Host target\n  ProxyJump alice@hop1:2200,hop2\n  ProxyCommand nc %h %p\n", "target"},
        {"ProxyCommand before ProxyJump", "Host target\n  ProxyCommand nc %h %p\n  ProxyJump hop\n",
         "target"},
        {"ProxyJump none stops a later one",
         "Host target\n  ProxyJump none\nHost *\n  ProxyJump hop\n", "target"},
        {"UserKnownHostsFile: the first of a list, ~ expanded",
         "Host target\n  UserKnownHostsFile ~/kh1 ~/kh2\n", "target"},
        {"UserKnownHostsFile none", "Host target\n  UserKnownHostsFile none\n", "target"},
        {"Match host sees the HostName",
         "Host target\n  HostName inner.example\nMatch host inner.example\n  HostKeyAlias "
         "by-match\n",
         "target"},
        {"Match originalhost sees the typed name",
         "Host target\n  HostName inner.example\nMatch originalhost inner.example\n  HostKeyAlias "
         "no\nMatch originalhost target\n  HostKeyAlias yes\n",
         "target"},
        {"Match user and Match all",
         "Match user nobody\n  HostKeyAlias not-me\nMatch user operator\n  ProxyJump "
         "hop-for-operator\nMatch all\n  IdentitiesOnly yes\n",
         "target"},
        {"Include inside the host's block",
         "Host target\n  Include @DIR@/included.conf\nHost other\n  Include /nonexistent\n",
         "target"},
        {"Include in another host's block is not read",
         "Host other\n  Include @DIR@/included.conf\n", "target"},
        {"keyword=value, any case, quoted blanks",
         "HOST target\n  hostkeyalias=eq-alias\n  IDENTITYFILE \"/keys/with blank\"\n  "
         "ProxyJump = hop\n",
         "target"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = dir.file("config" + std::to_string(n++));
        std::ofstream(file) << replaced(r.config, "@DIR@", dir.path());
        const auto theirs = openssh_resolution(file, r.host, 2222, "operator");
        ASSERT_FALSE(theirs.empty()) << "ssh -G gave nothing";
        const ssh::client_config ours = ssh::read_client_config(r.host, "operator", home, {file});
        ASSERT_EQ(ours.problem, "");

        EXPECT_EQ(ours.host_name, first(theirs, "hostname"));
        EXPECT_EQ(ours.proxy_jump, first(theirs, "proxyjump"));
        EXPECT_EQ(!ours.proxy_command.empty(), theirs.count("proxycommand") != 0);
        EXPECT_EQ(ours.host_key_alias, first(theirs, "hostkeyalias"));
        EXPECT_EQ(ours.identities_only, first(theirs, "identitiesonly") == "yes");
        std::string known = first(theirs, "userknownhostsfile");
        known = known.substr(0, known.find(' '));
        EXPECT_EQ(ours.known_hosts.empty() ? home + "/.ssh/known_hosts" : ours.known_hosts,
                  known == "none" ? "/dev/null" : known);
        std::vector<std::string> files;
        const auto [from, to] = theirs.equal_range("identityfile");
        for (auto it = from; it != to; ++it) {
            std::string path = it->second;
            if (path.rfind("~/", 0) == 0) path = home + path.substr(1);
            if (path.rfind("%d/", 0) == 0) path = home + path.substr(2);
            files.push_back(path);
        }
        if (ours.identities.empty()) {
            // OpenSSH lists its default files when the config names none.
            for (const std::string& f : files) {
                EXPECT_EQ(f.rfind(home + "/.ssh/id_", 0), 0u) << f;
            }
        } else {
            EXPECT_EQ(ours.identities, files);
        }
    }
}

TEST(ClientConfig, ProxyJumpForms) {
    struct row {
        const char* value;
        std::vector<ssh::jump_hop> hops;  // empty: refused
    };
    const std::vector<row> rows = {
        {"hop", {{"", "hop", 0}}},
        {"alice@hop:2200,bob@[::1]:22,ssh://carol@third:2",
         {{"alice", "hop", 2200}, {"bob", "::1", 22}, {"carol", "third", 2}}},
        {"a@b@hop", {{"a@b", "hop", 0}}},
        {"[fe80::1%eth0]", {{"", "fe80::1%eth0", 0}}},
        {"hop:0", {}},
        {"hop:65536", {}},
        {"hop:22x", {}},
        {"hop,", {}},
        {"user@", {}},
        {"[::1", {}},
    };
    for (const row& r : rows) {
        std::vector<ssh::jump_hop> hops;
        std::string problem;
        const bool ok = ssh::parse_proxy_jump(r.value, hops, problem);
        EXPECT_EQ(ok, !r.hops.empty()) << r.value << ": " << problem;
        if (!ok) {
            EXPECT_NE(problem.find(r.value), std::string::npos) << problem;
            continue;
        }
        ASSERT_EQ(hops.size(), r.hops.size()) << r.value;
        for (std::size_t i = 0; i < hops.size(); ++i) {
            EXPECT_EQ(hops[i].user, r.hops[i].user) << r.value;
            EXPECT_EQ(hops[i].host, r.hops[i].host) << r.value;
            EXPECT_EQ(hops[i].port, r.hops[i].port) << r.value;
        }
    }
}

// read_client_config on its own thread, given `seconds` to answer: a reader that blocks or never
// ends fails the test instead of holding it. (A reader stuck for good is left behind.)
std::optional<ssh::client_config> read_within(double seconds, const std::string& file,
                                              const std::string& home) {
    auto answer = std::make_shared<std::promise<ssh::client_config>>();
    std::future<ssh::client_config> result = answer->get_future();
    std::thread([answer, file, home] {
        answer->set_value(ssh::read_client_config("target", "operator", home, {file}));
    }).detach();
    if (result.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

// An Include of what is not a plain file, or of too much, ends at once: a directory reads as
// empty (as in OpenSSH), a pipe, a device and an oversize file refuse the config, naming it.
TEST(ClientConfig, IncludeOfSpecialFilesEndsAtOnce) {
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    const std::string big = dir.file("big.conf");
    {
        std::ofstream out(big);
        // 1 MiB and one line more.
        const std::string line = "# " + std::string(1021, 'x') + "\n";
        for (int i = 0; i <= 1024; ++i) out << line;
    }
    struct row {
        std::string included;
        std::string refusal;  // empty: followed, the HostName after the Include counts
    };
    const std::vector<row> rows = {
        {"/dev/zero", "/dev/zero is a character device"},
        {fifo, fifo + " is a named pipe"},
        {folder, ""},
        {big, big + " is larger than 1 MiB"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.included);
        const std::string file = dir.file("config" + std::to_string(n++));
        std::ofstream(file) << "Include " << r.included << "\nHost target\n  HostName 10.1.2.3\n";
        const std::optional<ssh::client_config> got = read_within(5, file, dir.path());
        ASSERT_TRUE(got) << "the reader did not end";
        if (r.refusal.empty()) {
            EXPECT_EQ(got->problem, "");
            EXPECT_EQ(got->host_name, "10.1.2.3");
        } else {
            EXPECT_NE(got->problem.find(r.refusal), std::string::npos) << got->problem;
        }
    }
}

// A throw-away account whose home is a test's directory, so OpenSSH's client run as it reads that
// directory's .ssh/config; removed at the end.
class throwaway_user {
  public:
    explicit throwaway_user(const std::string& home) : name_("vorncfg" + std::to_string(getpid())) {
        // With a group of its own, of which it is the only member.
        const std::string cmd = "useradd -M -U -d " + shell_quote(home) + " -s /usr/sbin/nologin " +
                                name_ + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
            if (const passwd* pw = getpwnam(name_.c_str())) {
                uid_ = pw->pw_uid;
                gid_ = pw->pw_gid;
            }
        }
    }
    ~throwaway_user() {
        if (uid_ != 0) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    throwaway_user(const throwaway_user&) = delete;
    throwaway_user& operator=(const throwaway_user&) = delete;

    bool valid() const { return uid_ != 0; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

  private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Our reading of the config as `who`, with HOME at `home`: the problem, or the HostName.
std::string ours_as(const throwaway_user& who, const std::string& home, const std::string& host) {
    return vorn::test::text_from_child([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(who.gid(), who.gid(), who.gid()) != 0 ||
            setresuid(who.uid(), who.uid(), who.uid()) != 0) {
            return std::string("could not become the test user");
        }
        setenv("HOME", home.c_str(), 1);
        const ssh::client_config c = ssh::read_client_config(host, "operator", home);
        return c.problem.empty() ? "hostname " + c.host_name : "refused: " + c.problem;
    });
}

// Whose config is followed: OpenSSH's client, run as a throw-away user whose home holds the
// file, judges each row, and our reader (in a child running as that user) must agree: the config
// and every file it Includes (from any block) belong to the user or root, and nobody else may
// write them. Debian's OpenSSH lets a group-writable file through when the owner is the only
// member of its group; we keep OpenSSH's own rule there and refuse (rows marked stricter).
TEST(ClientConfig, OwnerAndModeAsOpenSshJudgesThem) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to add a throw-away user";
    if (std::system("command -v ssh >/dev/null") != 0) GTEST_SKIP() << "no OpenSSH client";
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir.file("home");
    std::filesystem::create_directories(home + "/.ssh");
    const throwaway_user user(home);
    ASSERT_TRUE(user.valid()) << "useradd failed";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const std::string& d : {home, home + "/.ssh"}) {
        ASSERT_EQ(chown(d.c_str(), user.uid(), user.gid()), 0);
        ASSERT_EQ(chmod(d.c_str(), 0700), 0);
    }
    enum class owner { user, other, root };
    struct file_setup {
        owner who;
        mode_t mode;
        bool root_group = true;  // false: the owner's own group (for the user: theirs alone)
    };
    struct row {
        const char* name;
        file_setup config;
        std::optional<file_setup> included;  // an Include of it, in the config's first line
        bool included_elsewhere = false;     // the Include sits in another host's block
        bool stricter = false;               // OpenSSH follows, we refuse
    };
    const std::vector<row> rows = {
        {"own 0600", {owner::user, 0600, false}, std::nullopt},
        {"own 0664", {owner::user, 0664}, std::nullopt},
        {"own 0664, the user's own group", {owner::user, 0664, false}, std::nullopt, false, true},
        {"own 0646", {owner::user, 0646, false}, std::nullopt},
        {"another user's 0644", {owner::other, 0644, false}, std::nullopt},
        {"root's 0644", {owner::root, 0644}, std::nullopt},
        {"included file group-writable", {owner::user, 0600}, file_setup{owner::user, 0664}},
        {"included file another user's",
         {owner::user, 0600},
         file_setup{owner::other, 0644, false}},
        {"included file root's", {owner::user, 0600}, file_setup{owner::root, 0644}},
        {"group-writable include in another host's block",
         {owner::user, 0600},
         file_setup{owner::user, 0664},
         true},
    };
    const auto place = [&](const std::string& path, const file_setup& made) {
        const uid_t uid = made.who == owner::user    ? user.uid()
                          : made.who == owner::other ? nobody->pw_uid
                                                     : 0;
        const gid_t gid = made.root_group            ? 0
                          : made.who == owner::user  ? user.gid()
                          : made.who == owner::other ? nobody->pw_gid
                                                     : 0;
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(path.c_str(), made.mode), 0);
    };
    const std::string config = home + "/.ssh/config";
    const std::string included = home + "/.ssh/included.conf";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(included);
        std::string text;
        if (r.included) {
            std::ofstream(included) << "Host target\n  HostName 10.4.4.4\n";
            place(included, *r.included);
            text += r.included_elsewhere ? "Host other\n  Include included.conf\n"
                                         : "Include included.conf\n";
        }
        text += "Host target\n  HostName 10.3.3.3\n";
        std::ofstream(config, std::ios::trunc) << text;
        place(config, r.config);

        const std::string g = command_output(
            "cd / && setpriv --reuid=" + std::to_string(user.uid()) +
            " --regid=" + std::to_string(user.gid()) +
            " --clear-groups env -i HOME=" + shell_quote(home) + " ssh -G target 2>&1 </dev/null");
        const bool openssh_refuses = g.find("Bad owner or permissions") != std::string::npos;
        const auto at = g.find("\nhostname ");
        ASSERT_TRUE(openssh_refuses || at != std::string::npos) << g;
        const std::string ours = ours_as(user, home, "target");
        if (r.stricter) {
            EXPECT_FALSE(openssh_refuses) << "marked stricter, but OpenSSH refuses too: " << g;
        }
        if (openssh_refuses || r.stricter) {
            EXPECT_EQ(ours.rfind("refused: Bad owner or permissions on ", 0), 0u) << ours;
        } else {
            EXPECT_EQ(ours, g.substr(at + 1, g.find('\n', at + 1) - at - 1));
        }
        std::cout << r.name << ": OpenSSH " << (openssh_refuses ? "refuses" : "follows")
                  << ", ours: " << ours << "\n";
    }
}

}  // namespace
