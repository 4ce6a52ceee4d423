#pragma once

#include "guard/date_time.h"

#include <array>

namespace vorn {

// Alerts held back until a local time: cycles, the log and the footer go on, only what would
// reach the operator waits. Whoever sends an alert asks held_back with its own clock reading.
struct alert_mute {
    date_time until = 0;  // 0: not muted

    bool held_back(date_time now) const { return until != 0 && now < until; }
};

// The end of a mute of `hours` from `now`.
inline date_time mute_end(date_time now, int hours) {
    return now + static_cast<date_time>(hours) * 3600;
}

// The lengths the tray's mute menu offers, in hours, shortest first.
inline constexpr std::array<int, 3> mute_choices_hours{1, 4, 8};

// A mute's end as the settings file gave it, kept within the longest mute the menu offers from
// `now`: a hand-edited end far off (year 9999) would otherwise silence every alert for good. An
// end already past, or none, stays as it is.
inline date_time mute_within_reach(date_time until, date_time now) {
    const date_time longest = mute_end(now, mute_choices_hours.back());
    return until > longest ? longest : until;
}

}  // namespace vorn
