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

// The postpone lengths the drop-down offers, in seconds: index 0 is one hour; anything else,
// including no choice yet (-1), is one day. The window's words for them live in app/window/postpone.h.
std::int64_t postpone_seconds_of(int index);

}  // namespace vorn
