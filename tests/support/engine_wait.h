#pragma once

// Waits, for the engine's tests, until no background task runs and what the tasks handed over
// has been taken up on this thread.

#include "engine/background_task.h"
#include "support/event_wait.h"

#include <QCoreApplication>

namespace vorn::test {

inline bool settle_background(int timeout_ms = 20000) {
    const bool done = wait_until([] { return background_tasks_running() == 0; }, timeout_ms);
    QCoreApplication::processEvents();
    return done;
}

}  // namespace vorn::test
