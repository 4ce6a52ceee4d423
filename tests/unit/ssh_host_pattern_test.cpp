// Host patterns of known_hosts, judged against OpenSSH itself: for each field and name the test
// writes a one-line known_hosts and asks `ssh-keygen -F name` whether OpenSSH finds the name.

#include "ssh/known_hosts.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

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
    QTemporaryDir dir;
    if (!dir.isValid()) return std::nullopt;
    const std::string file = dir.filePath("known_hosts").toStdString();
    std::ofstream(file) << c.field << ' ' << test_key << '\n';
    QProcess keygen;
    keygen.start("ssh-keygen",
                 {"-F", QString::fromStdString(c.name), "-f", QString::fromStdString(file)});
    if (!keygen.waitForFinished(10000) || keygen.exitStatus() != QProcess::NormalExit) {
        return std::nullopt;
    }
    // 0: found, 1: not found; anything else is an error of the tool.
    if (keygen.exitCode() > 1) return std::nullopt;
    return keygen.exitCode() == 0;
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
