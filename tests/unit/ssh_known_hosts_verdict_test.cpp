// Host key verdicts on fixed keys, judged against OpenSSH's own client without a network or root:
// ssh reaches an sshd in inetd mode through ProxyCommand, the server presenting the fixed key,
// and its words on the same known_hosts give the verdict our check_host_key must give.

#include "ssh/known_hosts.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace ssh = vorn::ssh;
using vorn::test::command_output;
using vorn::test::read_file;

// Made for this test only; no host holds them.
constexpr const char* server_private_key = R"(-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW
QyNTUxOQAAACAQIRVJ1CI2Xgg9lQYc/6JfOTlKAKQtGYuceXt158de8wAAAIin2gs7p9oL
OwAAAAtzc2gtZWQyNTUxOQAAACAQIRVJ1CI2Xgg9lQYc/6JfOTlKAKQtGYuceXt158de8w
AAAEBgM6iLiONTpobuKj5fwIl5MliH5OXYrvgeOmz/txNebBAhFUnUIjZeCD2VBhz/ol85
OUoApC0Zi5x5e3Xnx17zAAAAAAECAwQF
-----END OPENSSH PRIVATE KEY-----
)";
const std::string server_key_blob =
    "AAAAC3NzaC1lZDI1NTE5AAAAIBAhFUnUIjZeCD2VBhz/ol85OUoApC0Zi5x5e3Xnx17z";
const std::string server_key = "ssh-ed25519 " + server_key_blob;
const std::string other_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII+mIdf3rYd1u31/2lggqSEJKgeCK5+E/YEVRsDC879v";
const std::string other_rsa_key =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCiFipQtRfJtdnkb/xKAJJL3e0UW+HvNkpYA/sX2V2C+fIv16XiI7CTLMJS+pBM"
    "KXzRp2E0hIaLsWqbPPobII2G0671CcijnK+1z5qK0RPOCCh2dL6aFUeFuE8ZnULeu7Mqw/sWA6sF4geLs8+3Xf0SZNng"
    "K0mLG+KtPkaqszaFrigiIlIxBJC5b7Wseszk5Yfswr7WBOyzKyX4ovrirzzXF4yI7ASDV9+h9tqSfEAxr/mKERLK7niF"
    "LA4ESl/yFPATP21B6BNpIb1qPeqshemujToLBX0VIVCPBrSaoJXbPkYZJ5iBJutB9HyMnBxQsUwayKYmu2KNb0+gQ65b"
    "Db0P";

const char* verdict_name(ssh::host_key_verdict v) {
    switch (v) {
        case ssh::host_key_verdict::known:
            return "known";
        case ssh::host_key_verdict::new_host:
            return "new host";
        case ssh::host_key_verdict::changed:
            return "changed";
        case ssh::host_key_verdict::other_type:
            return "other type";
        case ssh::host_key_verdict::revoked:
            return "revoked";
    }
    return "?";
}

// The word between `before` and `after` in OpenSSH's output, e.g. the key type it names.
std::string word_between(const std::string& text, const std::string& before,
                         const std::string& after) {
    const std::size_t start = text.find(before);
    if (start == std::string::npos) return {};
    const std::size_t from = start + before.size();
    const std::size_t end = text.find(after, from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

class KnownHostsVerdict : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/sbin/sshd", X_OK) != 0 || command_output("command -v ssh").empty()) {
            GTEST_SKIP() << "SKIPPED: OpenSSH's ssh and sshd are the judges here and are missing";
        }
        ASSERT_TRUE(dir_.valid());
        // sshd run by root insists on its privilege separation directory, which Debian only
        // creates at boot.
        if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
        const std::string key = path("host_key");
        std::ofstream(key) << server_private_key;
        ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
        std::ofstream(path("sshd_config")) << "HostKey " << key << "\n"
                                           << "PidFile none\nUsePAM no\nStrictModes no\n"
                                              "PasswordAuthentication no\n"
                                              "KbdInteractiveAuthentication no\n"
                                              "PubkeyAuthentication no\nAuthorizedKeysFile none\n"
                                              "LogLevel QUIET\n";
        ssh_key imported = nullptr;
        ASSERT_EQ(
            ssh_pki_import_pubkey_base64(server_key_blob.c_str(), SSH_KEYTYPE_ED25519, &imported),
            SSH_OK);
        presented_.reset(imported);
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    // A known_hosts line for `key` under `name`, hashed by OpenSSH's own tool.
    std::string hashed(const std::string& name, const std::string& key) {
        const std::string file = path("to_hash");
        std::ofstream(file, std::ios::trunc) << name << ' ' << key << '\n';
        command_output("ssh-keygen -q -H -f '" + file + "' >/dev/null 2>&1");
        return read_file(file);
    }

    // What OpenSSH's client decides, from what it says, with `content` as its known_hosts.
    std::optional<ssh::host_key_verdict> openssh_verdict(const std::string& content,
                                                         const std::string& host, int port) {
        const std::string known_hosts = path("known_hosts");
        std::ofstream(known_hosts, std::ios::trunc | std::ios::binary) << content;
        said_ =
            command_output("ssh -F /dev/null -o UserKnownHostsFile='" + known_hosts +
                           "' -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=accept-new"
                           " -o HashKnownHosts=no -o BatchMode=yes -o PreferredAuthentications=none"
                           " -o ConnectTimeout=10 -o 'ProxyCommand=/usr/sbin/sshd -i -f " +
                           path("sshd_config") + "' -p " + std::to_string(port) + " probe@" + host +
                           " true </dev/null 2>&1");
        if (said_.find("REVOKED HOST KEY") != std::string::npos) {
            return ssh::host_key_verdict::revoked;
        }
        if (said_.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos) {
            // It names the type of the key the server sent and of the one it holds instead.
            const std::string sent = word_between(said_, "The fingerprint for the ", " key sent");
            const std::string held = word_between(said_, "Offending ", " key in");
            if (sent.empty() || held.empty()) return std::nullopt;
            return sent == held ? ssh::host_key_verdict::changed
                                : ssh::host_key_verdict::other_type;
        }
        if (said_.find("Permanently added") != std::string::npos) {
            return ssh::host_key_verdict::new_host;
        }
        if (said_.find("Permission denied") != std::string::npos) {
            return ssh::host_key_verdict::known;
        }
        return std::nullopt;
    }

    vorn::test::temp_dir dir_;
    ssh::key_ptr presented_;
    std::string said_;
};

TEST_F(KnownHostsVerdict, MatchesOpenSshOnTheSameFile) {
    const std::string host = "vorn-test.example";
    const std::string name = "[" + host + "]:2222";
    struct row {
        const char* what;
        int port;
        std::string content;
    };
    const row rows[] = {
        {"correct key", 2222, name + " " + server_key + "\n"},
        {"changed: other key of the same type", 2222, name + " " + other_key + "\n"},
        {"changed, after a line that does not parse", 2222,
         "this is not an entry\n" + name + " " + other_key + "\n"},
        {"changed, hashed", 2222, hashed(name, other_key)},
        {"correct key, hashed", 2222, hashed(name, server_key)},
        {"other key then the correct one", 2222,
         name + " " + other_key + "\n" + name + " " + server_key + "\n"},
        {"other type only", 2222, name + " " + other_rsa_key + "\n"},
        {"other type and the correct key", 2222,
         name + " " + other_rsa_key + "\n" + name + " " + server_key + "\n"},
        {"other type and another key of the same type", 2222,
         name + " " + other_rsa_key + "\n" + name + " " + other_key + "\n"},
        // OpenSSH falls back to the name without the port when nothing names [host]:port.
        {"bare name with the correct key", 2222, host + " " + server_key + "\n"},
        {"bare name with another key", 2222, host + " " + other_key + "\n"},
        {"bare name with another type", 2222, host + " " + other_rsa_key + "\n"},
        {"bare name correct, [host]:port another key", 2222,
         host + " " + server_key + "\n" + name + " " + other_key + "\n"},
        {"other port with another key", 2222, "[" + host + "]:2223 " + other_key + "\n"},
        {"port 22: bare name with another key", 22, host + " " + other_key + "\n"},
        {"port 22: bare name with the correct key", 22, host + " " + server_key + "\n"},
        {"@revoked correct key", 2222, "@revoked " + name + " " + server_key + "\n"},
        {"@cert-authority with another key", 2222,
         "@cert-authority " + name + " " + other_key + "\n"},
        {"empty file", 2222, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::optional<ssh::host_key_verdict> expected =
            openssh_verdict(r.content, host, r.port);
        ASSERT_TRUE(expected) << "no verdict read from OpenSSH, which said:\n" << said_;
        const std::vector<ssh::known_host_entry> entries = ssh::parse_known_hosts(r.content);
        const ssh::host_key_verdict ours = ssh::check_host_key(
            entries, ssh::host_entry_name(host, r.port),
            r.port == 22 ? std::string() : ssh::host_entry_name(host, 22), presented_.get());
        EXPECT_STREQ(verdict_name(ours), verdict_name(*expected)) << "OpenSSH said:\n" << said_;
        std::printf("%s: %s\n", r.what, verdict_name(*expected));
    }
}

}  // namespace
