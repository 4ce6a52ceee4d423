#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// Local wall-clock time in whole seconds, counted as if the local calendar were UTC, so that
// adding minutes and taking differences is plain arithmetic on the calendar. 0 means unset.
using date_time = std::int64_t;

// "HH:MM", as the footer shows the end of a cycle.
std::string format_clock(date_time t);
// "YYYY-MM-DD HH:MM:SS", as every log line and history entry starts.
std::string format_date_time(date_time t);

}  // namespace vorn
