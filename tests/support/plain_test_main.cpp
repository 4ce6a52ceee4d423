// gtest main for test programs without Qt.
#include "support/skips_reported.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return vorn::test::run_all_tests_reporting_skips();
}
