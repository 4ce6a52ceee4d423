#pragma once

#include "guard/date_time.h"

#include <cstdint>
#include <string>

namespace vorn {

// "下一次检查：…天…时…分…秒" (UTF-8) for a count of whole seconds > 0.
std::string countdown_text(std::int64_t total_seconds);

// When the next check falls due: one interval after `from` (64 bits: no overflow for any
// 32-bit interval).
date_time next_check_after(date_time from, std::int32_t interval_minutes);

// The postpone lengths the drop-down offers: index 0 is one hour; anything else, including no
// choice yet (-1), is one day.
struct postpone_length {
    std::int64_t seconds;
    const char* button_caption;  // UTF-8
    const char* confirmation;    // UTF-8, the message box after a postpone
};
postpone_length postpone_length_of(int index);

}  // namespace vorn
