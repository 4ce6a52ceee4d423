#pragma once

#include "guard/date_time.h"

namespace vorn {

// Alerts held back until a local time: cycles, the log and the footer go on, only what would
// reach the operator waits. Whoever sends an alert asks held_back with its own clock reading.
struct alert_mute {
    date_time until = 0;  // 0: not muted

    bool held_back(date_time now) const { return until != 0 && now < until; }
};

// The end of a mute of `hours` from `now`.
inline date_time mute_end(date_time now, int hours) { return now + static_cast<date_time>(hours) * 3600; }

}  // namespace vorn
