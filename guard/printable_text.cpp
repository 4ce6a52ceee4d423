#include "guard/printable_text.h"

#include "text/utf8.h"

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
