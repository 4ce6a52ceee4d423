#pragma once

#include <cstdint>

namespace vorn {

// A postpone length the drop-down offers, with the window's words for it: the seconds come from
// the guard's schedule (postpone_seconds_of), the words belong to the window.
struct postpone_length {
    std::int64_t seconds;
    const char* button_caption;  // UTF-8
    const char* confirmation;    // UTF-8, the message box after a postpone
};
postpone_length postpone_length_of(int index);

}  // namespace vorn
