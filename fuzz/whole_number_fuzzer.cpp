// The port and interval fields hold whatever was typed or pasted, or read from conf.ini.
// The first byte picks how the rest becomes a QString: as UTF-8 bytes (invalid ones included) or
// as raw UTF-16 units (unpaired surrogates included). Property: whole_number_from_text agrees
// with a plain reference reading and never crashes.

#include "engine/whole_number.h"
#include "fuzz/fuzz_check.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Blanks, a sign, the digit run; clamped by comparing the digit text with the limit.
std::int32_t reference_number(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i].unicode() == ' ' || text[i].unicode() == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i].unicode() == '+' || text[i].unicode() == '-')) {
        negative = text[i].unicode() == '-';
        ++i;
    }
    std::string digits;
    for (; i < text.size() && text[i].unicode() >= '0' && text[i].unicode() <= '9'; ++i) {
        if (digits == "0") digits.clear();  // leading zeros say nothing
        digits += static_cast<char>(text[i].unicode());
    }
    const std::string limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
        return negative ? std::numeric_limits<std::int32_t>::min()
                        : std::numeric_limits<std::int32_t>::max();
    }
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool as_utf16 = (data[0] & 1U) != 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const std::size_t rest_size = size - 1;
    QString text;
    if (as_utf16) {
        std::vector<char16_t> units(rest_size / 2);
        if (!units.empty()) std::memcpy(units.data(), rest, units.size() * 2);
        text = QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
    } else {
        text = QString::fromUtf8(rest, static_cast<qsizetype>(rest_size));
    }
    VORN_FUZZ_CHECK(vorn::whole_number_from_text(text) == reference_number(text),
                    "the number agrees with the reference reading");
    return 0;
}
