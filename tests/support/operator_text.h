#pragma once

// Checks on the texts an operator reads: Chinese first, and how often a part occurs.

#include <cstddef>
#include <string>

namespace vorn::test {

// Whether `text` opens with a CJK ideograph (U+4E00..U+9FFF: three UTF-8 bytes, E4..E9 first).
inline bool starts_with_cjk(const std::string& text) {
    if (text.size() < 3) return false;
    const auto lead = static_cast<unsigned char>(text[0]);
    return lead >= 0xE4 && lead <= 0xE9;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace vorn::test
