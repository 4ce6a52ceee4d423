#include "alert/text.h"

#include "text/utf8.h"

namespace vorn {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view ellipsis = "\xE2\x80\xA6";     // …

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t cp;
        const std::size_t len = decode_utf8(text, cp);
        if (len == 0) {
            out += replacement;
            text.remove_prefix(1);
        } else {
            out += text.substr(0, len);
            text.remove_prefix(len);
        }
    }
    return out;
}

std::string answer_excerpt(std::string_view body, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    bool blank = false;  // a blank is owed before the next character
    bool cut = false;
    while (!body.empty()) {
        if (body.front() == '<') {
            // A tag says nothing to a person; what it separated stays apart.
            const std::size_t end = body.find('>');
            body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
            blank = true;
            continue;
        }
        char32_t cp;
        const std::size_t len = decode_utf8(body, cp);
        const bool printable =
            len != 0 && cp >= 0x20 && cp != 0x7F && !breaks_or_reorders_line(cp) && cp != 0xFFFD;
        if (!printable || cp == ' ') {
            blank = true;
            body.remove_prefix(len == 0 ? 1 : len);
            continue;
        }
        if (chars + (blank && !out.empty() ? 1 : 0) >= max_chars) {
            cut = true;
            break;
        }
        if (blank && !out.empty()) {
            out += ' ';
            ++chars;
        }
        blank = false;
        out += body.substr(0, len);
        ++chars;
        body.remove_prefix(len);
    }
    if (cut) out += ellipsis;
    return out;
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
    std::string valid = valid_utf8(text);
    if (valid.size() <= max_bytes) return valid;
    if (max_bytes < ellipsis.size()) return std::string();
    std::size_t end = max_bytes - ellipsis.size();
    // Back up to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
    valid.resize(end);
    valid += ellipsis;
    return valid;
}

std::string one_line(std::string_view text, std::size_t max_bytes) {
    const std::string valid = valid_utf8(text);
    std::string flat;
    flat.reserve(valid.size());
    for (std::string_view rest = valid; !rest.empty();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(rest, cp);  // never 0: the text is valid by now
        if (cp < 0x20 || cp == 0x7F || breaks_or_reorders_line(cp)) {
            flat += ' ';
        } else {
            flat += rest.substr(0, len);
        }
        rest.remove_prefix(len);
    }
    const std::size_t first = flat.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    const std::size_t last = flat.find_last_not_of(' ');
    return cut_utf8(std::string_view(flat).substr(first, last - first + 1), max_bytes);
}

std::string escape_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescape_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // Not one of ours: kept as it was written.
                out += '\\';
                out += next;
        }
    }
    return out;
}

}  // namespace vorn
