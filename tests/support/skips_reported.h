#pragma once

#include <gtest/gtest.h>

#include <cstdio>

namespace vorn::test {

// The exit status ctest is told (SKIP_RETURN_CODE) means "skipped".
inline constexpr int skipped_exit_status = 77;

// Runs every selected test. A program whose tests all passed but some were skipped (no root, no
// session bus) exits with skipped_exit_status, so ctest reports it as skipped rather than passed
// and a run says what it did not test. A failure still wins.
inline int run_all_tests_reporting_skips() {
    const int failed = RUN_ALL_TESTS();
    const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
    if (failed != 0 || skipped == 0) return failed;
    std::printf("%d test(s) skipped (listed above): reported to ctest as skipped\n", skipped);
    return skipped_exit_status;
}

}  // namespace vorn::test
