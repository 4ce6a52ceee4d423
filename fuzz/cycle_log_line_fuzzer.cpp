// A cycle log line quotes what the server said, so its text is any bytes at all. The first
// eight bytes pick the time (kept to the years a clock shows), the rest is the text.
// Properties: exactly one '\n', at the end; valid UTF-8 with no character that breaks or
// reorders a line; at most cycle_log::max_line_bytes; the time comes first; printable ASCII
// that fits comes through unchanged, and text that does not fit ends in "…".

#include "fuzz/fuzz_check.h"
#include "guard/cycle_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Strict UTF-8 decoding, written apart from the log's own: the next code point, or -1 for a
// byte that does not start a well-formed sequence.
long next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    long cp = 0;
    long min = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (s.size() - i < static_cast<std::size_t>(len)) return -1;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
}

bool breaks_or_reorders(long cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t raw = 0;
    const std::size_t head = size < sizeof raw ? size : sizeof raw;
    std::memcpy(&raw, data, head);
    // 1970-01-01 to 9999-12-31 23:59:59.
    constexpr std::uint64_t span = 253402300800ULL;
    const auto when = static_cast<vorn::date_time>(raw % span);
    const std::string_view text(reinterpret_cast<const char*>(data) + head, size - head);

    const std::string line = vorn::cycle_log_line(when, text);
    VORN_FUZZ_CHECK(line.size() <= vorn::cycle_log::max_line_bytes, "the line is within the limit");
    VORN_FUZZ_CHECK(!line.empty() && line.back() == '\n', "the line ends in '\\n'");
    VORN_FUZZ_CHECK(line.find('\n') == line.size() - 1, "the line holds one '\\n' only");
    const std::string stamp = vorn::format_date_time(when) + ' ';
    VORN_FUZZ_CHECK(line.compare(0, stamp.size(), stamp) == 0, "the line starts with the time");

    const std::string_view body(line.data(), line.size() - 1);
    for (std::size_t i = 0; i < body.size();) {
        const long cp = next_code_point(body, i);
        VORN_FUZZ_CHECK(cp >= 0, "the line is valid UTF-8");
        VORN_FUZZ_CHECK(!breaks_or_reorders(cp), "no character breaks or reorders the line");
    }

    bool printable = true;
    for (char c : text) printable = printable && c >= 0x20 && c <= 0x7E;
    const bool fits = stamp.size() + text.size() + 1 <= vorn::cycle_log::max_line_bytes;
    if (printable && fits) {
        VORN_FUZZ_CHECK(line == stamp + std::string(text) + '\n', "plain text comes through");
    }
    if (!fits) {
        VORN_FUZZ_CHECK(body.size() >= 3 && body.substr(body.size() - 3) == "\xE2\x80\xA6",
                        "text that does not fit ends in an ellipsis");
    }
    return 0;
}
