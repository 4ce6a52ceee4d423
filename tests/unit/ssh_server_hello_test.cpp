// The server's first words (version line, KEXINIT) read for its host key algorithms: complete,
// still arriving, or not what an SSH server sends.

#include "ssh/server_hello.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

namespace ssh = vorn::ssh;
using state = ssh::server_hello::state;

std::string u32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

std::string name_list(const std::string& names) { return u32(names.size()) + names; }

// A KEXINIT payload as OpenSSH's sshd sends it, with every list after the second one.
std::string kexinit(const std::string& host_key_algorithms, unsigned char message = 20) {
    std::string payload(1, static_cast<char>(message));
    payload += std::string(16, 'c');
    payload += name_list("curve25519-sha256") + name_list(host_key_algorithms);
    for (int i = 0; i < 8; ++i) payload += name_list(i < 6 ? "none" : "");
    payload += std::string(1, '\0') + u32(0);
    return payload;
}

// A packet in clear: length, padding length, payload, padding.
std::string packet(const std::string& payload, unsigned char padding = 6) {
    const std::string body =
        std::string(1, static_cast<char>(padding)) + payload + std::string(padding, '\0');
    return u32(body.size()) + body;
}

const std::string version = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";

TEST(ServerHello, ReadsTheHostKeyAlgorithms) {
    struct row {
        const char* name;
        std::string received;
        state status;
        std::string algorithms;
    };
    const std::string with_cert = "ssh-ed25519,ssh-ed25519-cert-v01@openssh.com";
    const row rows[] = {
        {"version then KEXINIT", version + packet(kexinit(with_cert)), state::complete, with_cert},
        {"lines before the version",
         "hello\r\nsecond line\r\n" + version + packet(kexinit("rsa-sha2-512")), state::complete,
         "rsa-sha2-512"},
        {"LF only", "SSH-2.0-x\n" + packet(kexinit("ssh-ed25519")), state::complete, "ssh-ed25519"},
        {"SSH 1.99", "SSH-1.99-x\r\n" + packet(kexinit("ssh-ed25519")), state::complete,
         "ssh-ed25519"},
        {"empty list", version + packet(kexinit("")), state::complete, ""},
        {"nothing yet", "", state::incomplete, ""},
        {"version only", version, state::incomplete, ""},
        {"half a version", "SSH-2.0-Open", state::incomplete, ""},
        {"half a packet", version + packet(kexinit(with_cert)).substr(0, 30), state::incomplete,
         ""},
        {"SSH 1 only", "SSH-1.5-old\r\n", state::malformed, ""},
        {"no version within the bound", std::string(20000, 'x'), state::malformed, ""},
        {"many lines without a version", std::string(10000, '\n') + std::string(10000, 'y') + "\n",
         state::malformed, ""},
        {"packet too large", version + u32(1 << 30), state::malformed, ""},
        {"packet too small", version + u32(3) + "abc", state::malformed, ""},
        {"not KEXINIT", version + packet(kexinit(with_cert, 21)), state::malformed, ""},
        {"padding beyond the packet",
         version + u32(20) + std::string(1, '\xff') + std::string(19, 'p'), state::malformed, ""},
        {"list longer than the packet",
         version + packet(std::string(1, '\x14') + std::string(16, 'c') + name_list("k") +
                          u32(1000) + "ssh-ed25519"),
         state::malformed, ""},
    };
    for (const row& r : rows) {
        const ssh::server_hello got = ssh::read_server_hello(r.received);
        EXPECT_EQ(static_cast<int>(got.status), static_cast<int>(r.status)) << r.name;
        EXPECT_EQ(got.host_key_algorithms, r.algorithms) << r.name;
        EXPECT_EQ(got.status == state::malformed, !got.problem.empty()) << r.name;
    }
}

TEST(ServerHello, EveryShorterPrefixAsksForMore) {
    const std::string whole = "banner line\r\n" + version + packet(kexinit("ssh-ed25519"));
    for (std::size_t n = 0; n < whole.size(); ++n) {
        EXPECT_EQ(static_cast<int>(ssh::read_server_hello(whole.substr(0, n)).status),
                  static_cast<int>(state::incomplete))
            << n << " bytes";
    }
    EXPECT_EQ(static_cast<int>(ssh::read_server_hello(whole).status),
              static_cast<int>(state::complete));
}

TEST(ServerHello, CertificateTypesAreRecognisedByName) {
    struct row {
        const char* list;
        bool offers;
    };
    const row rows[] = {
        {"ssh-ed25519,ssh-ed25519-cert-v01@openssh.com", true},
        {"rsa-sha2-512-cert-v01@openssh.com", true},
        {"ecdsa-sha2-nistp256,ecdsa-sha2-nistp256-cert-v01@openssh.com,ssh-ed25519", true},
        {"ssh-ed25519,rsa-sha2-512", false},
        {"", false},
        {"-cert-v01@openssh.com", false},
        {"ssh-ed25519-cert-v01@openssh.comx", false},
        {"ssh-ed25519-cert-v01@openssh.com.example", false},
    };
    for (const row& r : rows) EXPECT_EQ(ssh::offers_host_certificate(r.list), r.offers) << r.list;
}

}  // namespace
