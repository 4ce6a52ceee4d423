// The hosts an ssh config offers to a new guard: which Host names count as one host, and the
// server, port and user each resolves to.
#include "ssh/config_hosts.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace ssh = vorn::ssh;

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// "alias=host:port:user" for each host, joined by blanks.
std::string listed(const ssh::config_host_list& list) {
    std::string out;
    for (const ssh::config_host& h : list.hosts) {
        if (!out.empty()) out += ' ';
        out += h.alias + '=' + h.host_name + ':' + std::to_string(h.port) + ':' + h.user;
    }
    return out;
}

TEST(ConfigHosts, ListsTheHostsNamedOneByOne) {
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    std::ofstream(dir.file("inc.conf")) << "Host included\n  HostName 10.9.9.9\n  Port 2201\n";
    std::ofstream(dir.file("more-a.conf")) << "Host globbed-a\n";
    std::ofstream(dir.file("more-b.conf")) << "Host globbed-b\n";
    struct row {
        const char* name;
        std::string config;  // @DIR@ is the test's directory
        std::string expected;
    };
    const std::vector<row> rows = {
        {"HostName, Port and User", "Host web1\n  HostName 10.0.0.5\n  Port 2222\n  User ops\n",
         "web1=10.0.0.5:2222:ops"},
        {"no HostName: the alias is the server", "Host db.example\n  User root\n",
         "db.example=db.example:0:root"},
        {"several names on one Host line share the block", "Host a b  # the pair\n  User shared\n",
         "a=a:0:shared b=b:0:shared"},
        {"wildcards and negations are no host",
         "Host *.example web? !bad good\n  User u\nHost *\n  Port 2200\n", "good=good:2200:u"},
        {"a Match block names no host, but its values count",
         "Host db\n  HostName 10.0.0.7\nMatch originalhost db\n  User dbadmin\nMatch all\n  "
         "Port 2022\n",
         "db=10.0.0.7:2022:dbadmin"},
        {"the first value given stays, each name once",
         "Host web\n  User first\nHost web\n  User second\n", "web=web:0:first"},
        {"Include, in and out of a block, with a glob",
         "Include @DIR@/inc.conf\nHost top\nHost x\n  Include @DIR@/more-*.conf\n",
         "included=10.9.9.9:2201: top=top:0: x=x:0: globbed-a=globbed-a:0: "
         "globbed-b=globbed-b:0:"},
        {"keyword case and '=' as OpenSSH reads them", "HOST=eq\n  hostname = 10.1.1.1\n",
         "eq=10.1.1.1:0:"},
        {"nothing but patterns", "Host *\n  User ops\nMatch host x\n", ""},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = dir.file("config" + std::to_string(n++));
        std::ofstream(file) << replaced(r.config, "@DIR@", dir.path());
        const ssh::config_host_list got = ssh::list_config_hosts(dir.path(), {file});
        EXPECT_EQ(got.problem, "");
        EXPECT_EQ(listed(got), r.expected);
    }
}

TEST(ConfigHosts, AnIncludeOthersCanWriteListsNothingAndSaysWhy) {
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string included = dir.file("shared.conf");
    std::ofstream(included) << "Host planted\n  HostName 203.0.113.9\n";
    ASSERT_EQ(::chmod(included.c_str(), 0666), 0);
    const std::string file = dir.file("config");
    std::ofstream(file) << "Host mine\nInclude " << included << "\n";
    const ssh::config_host_list got = ssh::list_config_hosts(dir.path(), {file});
    EXPECT_TRUE(got.hosts.empty());
    EXPECT_NE(got.problem.find("shared.conf"), std::string::npos) << got.problem;
}

TEST(ConfigHosts, NoConfigListsNothing) {
    vorn::test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const ssh::config_host_list got = ssh::list_config_hosts(dir.path());
    EXPECT_TRUE(got.hosts.empty());
    EXPECT_EQ(got.problem, "");
}

}  // namespace
