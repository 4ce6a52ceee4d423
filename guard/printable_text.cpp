#include "guard/printable_text.h"

#include <cstdio>

namespace vorn {
namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    out += text;
}

void append_code_point_escape(std::string& out, char32_t cp) {
    char text[12];
    std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(cp));
    out += text;
}

// Characters that end a line or reorder what follows in a viewer, so a server's text cannot
// pass off its own line or hide part of ours.
bool breaks_or_reorders_line(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
           cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string printable_text(std::string_view text, std::size_t max_bytes) {
    static constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // …
    std::string out;
    // The last length at which the ellipsis still fits, should the text turn out too long.
    std::size_t cut = 0;
    std::string piece;
    bool cut_short = false;
    while (!text.empty()) {
        piece.clear();
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text, cp);
        if (len == 0) {
            append_hex_byte(piece, static_cast<unsigned char>(text[0]));
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex_byte(piece, static_cast<unsigned char>(cp));
        } else if (breaks_or_reorders_line(cp)) {
            append_code_point_escape(piece, cp);
        } else {
            piece.assign(text.substr(0, len));
        }
        text.remove_prefix(len == 0 ? 1 : len);
        if (piece.size() > max_bytes - out.size()) {
            cut_short = true;
            break;
        }
        out += piece;
        if (ellipsis.size() <= max_bytes - out.size()) cut = out.size();
    }
    if (cut_short) {
        out.resize(cut);
        // A budget too small for the mark gets what fits of it: nothing.
        if (ellipsis.size() <= max_bytes - out.size()) out += ellipsis;
    }
    return out;
}

}  // namespace vorn
