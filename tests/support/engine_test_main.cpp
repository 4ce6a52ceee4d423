#include "support/skips_reported.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// A guard runs where there is no display: the engine's tests run under a QCoreApplication with
// none, so anything that reached for one would fail here.
int main(int argc, char** argv) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return vorn::test::run_all_tests_reporting_skips();
}
