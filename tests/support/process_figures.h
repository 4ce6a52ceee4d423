#pragma once

// What the test process holds, read from Linux's /proc/self: descriptors, threads, memory. For
// leak checks in tests and the figures the benchmarks print. Plain C++, no Qt.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorn::test {

// How many entries `dir` holds; 0 when it cannot be read.
inline std::size_t entries_in(const char* dir) {
    std::size_t n = 0;
    std::error_code failed;
    for (std::filesystem::directory_iterator it(dir, failed), end; !failed && it != end;
         it.increment(failed)) {
        ++n;
    }
    return n;
}

inline std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }
inline std::size_t running_threads() { return entries_in("/proc/self/task"); }

// A memory figure of /proc/self/status in KiB ("VmRSS" resident now, "VmHWM" its peak); -1 where
// Linux does not say.
inline long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

}  // namespace vorn::test
