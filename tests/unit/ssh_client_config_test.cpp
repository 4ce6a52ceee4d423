// What the tool takes from an ssh config, judged by OpenSSH's own resolution of the same file:
// `ssh -G -F FILE -p PORT -l USER HOST` runs here on each snippet and the keys the login uses are
// compared with read_client_config. Also the ProxyJump list forms.
#include "ssh/client_config.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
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

}  // namespace
