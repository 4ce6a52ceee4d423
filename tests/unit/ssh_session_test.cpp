#include "ssh/known_hosts.h"
#include "ssh/session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace ssh = vorn::ssh;

// Everything here is refused before any connection is tried, so no server is needed: a host of
// 127.0.0.1 with a valid port would otherwise be attempted.
TEST(SshOpenRefusesWithoutConnecting, BadRequests) {
    struct row {
        const char* name;
        std::string host;
        int port;
        std::string user;
    };
    const row rows[] = {
        {"port 0", "127.0.0.1", 0, "u"},
        {"port 65536", "127.0.0.1", 65536, "u"},
        {"port 70000", "127.0.0.1", 70000, "u"},
        {"negative port", "127.0.0.1", -22, "u"},
        {"largest int port", "127.0.0.1", 2147483647, "u"},
        {"empty host", "", 22, "u"},
        {"empty user", "127.0.0.1", 22, ""},
        // The host name ends up in known_hosts: nothing that could add or widen an entry.
        {"blank in host", "127.0.0.1 evil", 22, "u"},
        {"line end in host", "127.0.0.1\n* ssh-ed25519 AAAA", 22, "u"},
        {"pattern in host", "*", 22, "u"},
        {"list in host", "a,b", 22, "u"},
        {"zero byte in host", std::string("127.0.0.1\0x", 11), 22, "u"},
        {"zero byte in user", "127.0.0.1", 22, std::string("u\0x", 3)},
    };
    ssh::ssh_init();
    ssh::ssh_init();  // repeatable
    for (const row& r : rows) {
        const ssh::open_result result = ssh::ssh_open({r.host, r.port, r.user, "p"});
        EXPECT_EQ(result.opened, nullptr) << r.name;
        EXPECT_EQ(result.why, ssh::failure::invalid_request) << r.name;
        EXPECT_FALSE(result.detail.empty()) << r.name;
    }
}

TEST(SshFailureText, EveryReasonHasItsOwnWords) {
    const ssh::failure all[] = {
        ssh::failure::none,
        ssh::failure::invalid_request,
        ssh::failure::name_not_resolved,
        ssh::failure::refused,
        ssh::failure::timed_out,
        ssh::failure::auth_failed,
        ssh::failure::host_key_changed,
        ssh::failure::host_key_other_type,
        ssh::failure::host_key_unverifiable,
        ssh::failure::known_hosts_unreadable,
        ssh::failure::connection_lost,
        ssh::failure::protocol_error,
    };
    std::set<std::string> seen;
    for (ssh::failure why : all) {
        const std::string text = ssh::failure_text(why);
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
}

TEST(KnownHostsNames, PortTwentyTwoIsBareOthersBracketed) {
    EXPECT_EQ(ssh::host_entry_name("Server.Example", 22), "server.example");
    EXPECT_EQ(ssh::host_entry_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
}

TEST(KnownHostsPatterns, MatchLikeOpenSsh) {
    struct row {
        const char* field;
        const char* name;
        bool matches;
    };
    const row rows[] = {
        {"host", "host", true},
        {"HOST", "host", true},
        {"other,host", "host", true},
        {"hos", "host", false},
        {"h*", "host", true},
        {"h?st", "host", true},
        {"h?t", "host", false},
        {"*", "[127.0.0.1]:2222", true},
        {"[127.0.0.1]:*", "[127.0.0.1]:2222", true},
        {"[127.0.0.1]:*", "127.0.0.1", false},
        {"*,!host", "host", false},
        {"!host,*", "host", false},
        {"*,!other", "host", true},
        {"!host", "other", false},  // a negation alone names nobody
        {"", "host", false},
        {",,", "host", false},
        {"**********************************************x", "no-such-letter-here", false},
        // Hashed names are checked in the end-to-end table against ssh-keygen's own hashing;
        // a malformed one never matches.
        {"|1|notbase64!|AAAA", "host", false},
        {"|1|", "host", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ssh::hosts_field_matches(r.field, r.name), r.matches)
            << r.field << " vs " << r.name;
    }
}

// A fixed ed25519 public key (not of any real host).
const std::string key_a =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICiVPUqG5zg+4v9wc02cPBqim5nNn8HVMACFZjQ0TaTw";

TEST(KnownHostsParser, SkipsWhatItCannotReadAndKeepsTheRest) {
    struct row {
        const char* name;
        std::string text;
        std::size_t entries;
    };
    const std::string good = "host " + key_a + " comment\n";
    const row rows[] = {
        {"one entry", good, 1},
        {"comment and blank lines", "# note\n\n   \n" + good, 1},
        {"random bytes before", std::string("\x01\xff\xfe garbage\n") + good, 1},
        {"key not base64 before", "host ssh-ed25519 !!!notbase64\n" + good, 1},
        {"unknown key type before", "host ssh-foo AAAA\n" + good, 1},
        {"unknown marker", "@foo " + good, 0},
        {"marker only", "@revoked\n" + good, 1},
        {"revoked marker", "@revoked " + good, 1},
        {"long comment line before", "#" + std::string(10000, 'x') + "\n" + good, 1},
        {"long line of junk before", std::string(10000, 'x') + "\n" + good, 1},
        {"zero byte line before", std::string("host ss\0h-ed25519\n", 18) + good, 1},
        {"type name disagrees with the key", "host ssh-rsa " + key_a.substr(12) + "\n", 0},
        {"no end of line", good.substr(0, good.size() - 1), 1},
        {"CR LF", "host " + key_a + "\r\n", 1},
        {"empty", "", 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ssh::parse_known_hosts(r.text).size(), r.entries) << r.name;
    }
    const auto entries = ssh::parse_known_hosts("@revoked " + good + "@cert-authority " + good);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mark, ssh::known_host_entry::marker::revoked);
    EXPECT_EQ(entries[1].mark, ssh::known_host_entry::marker::cert_authority);
    EXPECT_EQ(entries[0].type, "ssh-ed25519");
}

// A second fixed ed25519 public key, standing for a certificate authority or an older key.
const std::string key_b =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILoW8v08fZkS4sU5lWkwu1kG/JrAOMQfbJAzNWiyztuh";

// key_a as the server would present it.
ssh::key_ptr presented_key_a() {
    auto entries = ssh::parse_known_hosts("x " + key_a + "\n");
    return entries.empty() ? nullptr : std::move(entries.front().key);
}

// Which lines could change OpenSSH's verdict once the server shows a certificate, and whether the
// verdict on the plain key may then stand. The server presents key_a on port 2222 of host h.
TEST(KnownHostsCertificates, LinesThatOnlyACertificateBringsIntoPlay) {
    struct row {
        const char* name;
        std::string text;
        bool authority;
        bool revoked_signer;
    };
    const row rows[] = {
        {"authority for the host", "@cert-authority [h]:2222 " + key_b + "\n", true, false},
        {"authority for the bare name", "@cert-authority h " + key_b + "\n", true, false},
        {"authority by wildcard", "@cert-authority [h]:* " + key_b + "\n", true, false},
        // OpenSSH tries the name without its port when the bracketed one finds no authority.
        {"authority negated for the port only", "@cert-authority *,![h]:2222 " + key_b + "\n", true,
         false},
        {"authority for another host", "@cert-authority other " + key_b + "\n", false, false},
        {"revoked other key for the host", "@revoked [h]:2222 " + key_b + "\n", false, true},
        {"revoked other key for everyone", "@revoked * " + key_b + "\n", false, true},
        {"revoked other key for another host", "@revoked other " + key_b + "\n", false, false},
        // The presented key itself revoked is the plain verdict's business.
        {"revoked presented key", "@revoked [h]:2222 " + key_a + "\n", false, false},
        {"plain lines only", "[h]:2222 " + key_b + "\n[h]:2222 " + key_a + "\n", false, false},
        {"authority and revoked signer",
         "@cert-authority [h]:2222 " + key_b + "\n@revoked * " + key_b + "\n", true, true},
    };
    const ssh::key_ptr presented = presented_key_a();
    ASSERT_NE(presented, nullptr);
    for (const row& r : rows) {
        const ssh::certificate_lines got = ssh::certificate_lines_for(
            ssh::parse_known_hosts(r.text), "[h]:2222", "h", presented.get());
        EXPECT_EQ(got.authority, r.authority) << r.name;
        EXPECT_EQ(got.revoked_signer, r.revoked_signer) << r.name;
    }
    // On port 22 there is no bare name to fall back to.
    const auto other_port = ssh::parse_known_hosts("@cert-authority [h]:2222 " + key_b + "\n");
    EXPECT_FALSE(ssh::certificate_lines_for(other_port, "h", "", presented.get()).authority);
}

TEST(KnownHostsCertificates, OnlyAnAcceptingVerdictCanBeOverturned) {
    using v = ssh::host_key_verdict;
    struct row {
        v plain;
        ssh::certificate_lines lines;
        bool depends;
    };
    const row rows[] = {
        {v::new_host, {false, false}, false},
        {v::new_host, {true, false}, true},  // only the authority was meant to vouch for it
        {v::new_host, {false, true}, true},  // its certificate may come from a revoked signer
        {v::known, {true, false}, false},    // an authority cannot make a recorded key worse
        {v::known, {false, true}, true},
        {v::changed, {true, true}, false},  // refused whatever a certificate says
        {v::other_type, {true, true}, false},
        {v::revoked, {true, true}, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ssh::verdict_depends_on_certificate(r.plain, r.lines), r.depends)
            << static_cast<int>(r.plain) << " authority " << r.lines.authority << " revoked "
            << r.lines.revoked_signer;
    }
}

}  // namespace
