#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace vorn::test {

// Spins the event loop (where a worker's control accesses run) until `done` holds; false when
// `timeout_ms` passed first.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace vorn::test
