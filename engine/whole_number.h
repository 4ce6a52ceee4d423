#pragma once

#include <QString>

#include <cstdint>

namespace vorn {

// The text-to-integer conversion used for the port and the interval: leading blanks, an optional
// sign and the leading decimal digits count; no digits gives 0; values beyond the 32-bit range
// are clamped to it.
std::int32_t whole_number_from_text(const QString& text);

}  // namespace vorn
