#pragma once

// History windows made in the test's own process from the window's code linked into the test
// (vorn_history_window), so the test can reach into them as history_window. The program makes
// them in its module instead, whose class is its own.

#include "app/history/history_window.h"

namespace vorn::test {

inline history_window_maker in_process_history_windows() {
    return [](const history_window_request& request) {
        return history_window_made{show_history(request), {}};
    };
}

}  // namespace vorn::test
