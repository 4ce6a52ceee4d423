#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::test {

// Asks `done` every `step` until it holds; false when `limit` passed first. For waits on other
// processes, where no event loop of ours has anything to do.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace vorn::test
