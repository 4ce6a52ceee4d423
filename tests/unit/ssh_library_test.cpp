#include "ssh/ssh_library.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace ssh = vorn::ssh;

// Everything here is refused before any connection is tried, so no server is needed: a host of
// 127.0.0.1 with a valid port would otherwise be attempted.
TEST(SshOpenRefusesWithoutConnecting, BadArguments) {
    struct row {
        const char* name;
        const char* host;
        std::int32_t port;
        const char* user;
        const char* password;
    };
    const row rows[] = {
        {"port 0", "127.0.0.1", 0, "u", "p"},
        {"port 65536", "127.0.0.1", 65536, "u", "p"},
        {"port 70000", "127.0.0.1", 70000, "u", "p"},
        {"negative port", "127.0.0.1", -22, "u", "p"},
        {"largest int port", "127.0.0.1", std::numeric_limits<std::int32_t>::max(), "u", "p"},
        {"empty host", "", 22, "u", "p"},
        {"empty user", "127.0.0.1", 22, "", "p"},
        {"null host", nullptr, 22, "u", "p"},
        {"null user", "127.0.0.1", 22, nullptr, "p"},
        {"null password", "127.0.0.1", 22, "u", nullptr},
    };
    ssh::ssh_init(0);
    for (const row& r : rows) {
        EXPECT_LE(ssh::ssh_open(r.host, r.port, r.user, r.password), 0) << r.name;
    }
}

TEST(SshLayerHandles, UnknownHandlesAreHarmless) {
    EXPECT_EQ(ssh::ssh_init(0), ssh::ssh_init(0));  // repeatable
    std::int32_t status = 0;
    for (std::int32_t handle : {0, -1, 1, 12345}) {
        EXPECT_EQ(ssh::ssh_channel_exec(handle, "echo hi", &status), nullptr) << handle;
        ssh::ssh_close(handle, nullptr);
    }
    EXPECT_EQ(ssh::ssh_channel_exec(1, nullptr, nullptr), nullptr);
}

}  // namespace
