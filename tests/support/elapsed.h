#pragma once

#include <chrono>

namespace vorn::test {

// Seconds of the steady clock since `start`, with fractions, for bounds and printed figures.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vorn::test
