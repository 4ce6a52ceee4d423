// Host patterns of known_hosts, judged against OpenSSH itself: for each field and name the test
// writes a one-line known_hosts and asks `ssh-keygen -F name` whether OpenSSH finds the name.

#include "ssh/known_hosts.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

extern char** environ;

namespace {

// A fixed ed25519 public key made for this test, of no real host.
constexpr const char* test_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPQinaoirLZIVq9v+CsfvC9vcUkMcSrAyKbZqDZXrmh7";

struct pattern_case {
    std::string field;
    std::string name;
};

// OpenSSH's verdict, or nullopt when ssh-keygen could not give one.
std::optional<bool> openssh_matches(const pattern_case& c) {
    const vorn::test::temp_dir dir;
    if (!dir.valid()) return std::nullopt;
    const std::string file = dir.file("known_hosts");
    std::ofstream(file) << c.field << ' ' << test_key << '\n';
    // Run directly, not through a shell, so the field and name reach it exactly as written.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string tool = "ssh-keygen", find = "-F", name = c.name, in = "-f", path = file;
    char* argv[] = {tool.data(), find.data(), name.data(), in.data(), path.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "ssh-keygen", &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return std::nullopt;
    }
    // 0: found, 1: not found; anything else is an error of the tool.
    if (WEXITSTATUS(status) > 1) return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

void expect_same_verdict_as_openssh(const pattern_case& c) {
    const std::optional<bool> want = openssh_matches(c);
    ASSERT_TRUE(want.has_value()) << "ssh-keygen gave no verdict for " << c.field;
    EXPECT_EQ(vorn::ssh::hosts_field_matches(c.field, c.name), *want)
        << "field \"" << c.field << "\" name \"" << c.name << "\"";
}

TEST(HostPatternAsOpenSsh, WildcardsNegationAndCase) {
    const pattern_case cases[] = {
        {"a*b*c", "aXXbYYc"},
        {"A*B*C", "abc"},
        {"*.example.org,!bad.example.org", "bad.example.org"},
        {"*.example.org,!bad.example.org", "good.example.org"},
        {"[10.0.0.?]:2222", "[10.0.0.5]:2222"},
        {"*a", "ba"},
        {"a*", "b"},
        {"??", "abc"},
    };
    for (const pattern_case& c : cases) expect_same_verdict_as_openssh(c);
}

// Found by fuzzing: a '*' in the name must not use up a '*' of the pattern as a literal match.
TEST(HostPatternAsOpenSsh, StarInTheNameAgainstAStarInThePattern) {
    const pattern_case cases[] = {
        {"*a", "*ba"},
        {"a*b*c", "a*xb*c"},
        // The fuzzer's own input, its blanks taken out so the field stays one word.
        {"A*B*Ckey=$i*D*E*F", "ab*B*Ckey=$i*D*cdefabcdef"},
    };
    for (const pattern_case& c : cases) expect_same_verdict_as_openssh(c);
}

}  // namespace
