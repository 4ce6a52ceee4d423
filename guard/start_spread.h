#pragma once

// When many guards are armed at once (a start without a window, a reload), their first checks
// are spread over their intervals, so a hundred guards never log in in the same second. Guards
// on the same login follow one another a second apart, so one connection serves them all.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

struct spread_guard {
    std::string login;  // host, port and user: the guards that may share a connection
    std::string file;   // the guard's settings file, which orders guards of one login
    std::int64_t interval_s = 60;
};

// Seconds from now to each guard's first check, in the order given, each within 1..interval_s.
// The same guards always get the same seconds; no two get the same second while their intervals
// leave room for that.
std::vector<std::int64_t> spread_first_checks(const std::vector<spread_guard>& guards);

}  // namespace vorn
