#pragma once

// A second sshd of our own next to the shared one (scripts/ssh_sandbox.sh with no nginx), for
// cases that stop it or change how it authenticates or what it presents. Uses the same test user
// and password. Needs VORN_SANDBOX_SCRIPT, which the end-to-end binaries define.

#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorn::test {

class private_sandbox {
  public:
    explicit private_sandbox(const std::string& env) {
        const std::string cmd = env + " VORN_SANDBOX_NGINX=0 " VORN_SANDBOX_SCRIPT " start '" +
                                dir_.path() + "' >/dev/null";
        if (std::system(cmd.c_str()) == 0) {
            details_ = read_sandbox_details(dir_.path() + "/details.env");
        }
    }
    ~private_sandbox() { stop(); }
    private_sandbox(const private_sandbox&) = delete;
    private_sandbox& operator=(const private_sandbox&) = delete;

    void stop() {
        const std::string cmd =
            VORN_SANDBOX_SCRIPT " stop '" + dir_.path() + "' >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    const std::optional<sandbox_details>& details() const { return details_; }

    // Restarts sshd with its host key certified by `ca_key` (a private key file) for
    // `principals`: it then offers the certificate next to the plain key.
    bool present_certificate(const std::string& ca_key, const std::string& principals) {
        const std::string dir = dir_.path();
        const std::string cmd =
            VORN_SANDBOX_SCRIPT " stop-sshd '" + dir + "' >/dev/null && ssh-keygen -q -s '" +
            ca_key + "' -h -I vorn-sandbox -n '" + principals + "' '" + dir +
            "/ssh_host_ed25519_key.pub' && echo 'HostCertificate " + dir +
            "/ssh_host_ed25519_key-cert.pub' >>'" + dir +
            "/sshd_config' && " VORN_SANDBOX_SCRIPT " start-sshd '" + dir + "' >/dev/null";
        return std::system(cmd.c_str()) == 0;
    }

  private:
    temp_dir dir_;
    std::optional<sandbox_details> details_;
};

}  // namespace vorn::test
