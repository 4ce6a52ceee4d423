#pragma once

// A test against the run's shared sandbox (ctest's sandbox_start), with an empty HOME of its own
// so the SSH layer's known_hosts is the test's and the real one is never touched. Without the
// sandbox (no root) the test says loudly that it skipped.

#include "ssh/session.h"
#include "support/sandbox_details.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

namespace vorn::test {

class shared_sandbox_test : public ::testing::Test {
  protected:
    void SetUp() override {
        auto d = read_sandbox_details();
        if (!d) {
            std::cerr << "\n*** SKIPPED: no sandbox server (run ctest as root so "
                         "scripts/ssh_sandbox.sh can start it) ***\n\n";
            GTEST_SKIP() << "no sandbox server: the end-to-end tests need root";
        }
        server = *d;
        ASSERT_TRUE(home.valid());
        as_home.emplace(home.path());
        ssh::ssh_init();
    }

    sandbox_details server;
    temp_dir home;
    std::optional<scoped_home> as_home;
};

}  // namespace vorn::test
