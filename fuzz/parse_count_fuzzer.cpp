// parse_count reads what a check command printed on the server: any bytes at all.
// Property: it agrees with a plain reference reading and never crashes.

#include "fuzz/fuzz_check.h"
#include "guard/guard_cycle.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Skip blanks, take the digit run, clamp to 64 bits: written as plainly as possible, by
// comparing the digit text with the largest value instead of doing arithmetic near it.
std::optional<std::int64_t> reference_count(std::string_view s) {
    const std::size_t start = s.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = start;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == start) return std::nullopt;
    std::string_view digits = s.substr(start, end - start);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> got = vorn::parse_count(text);
    const std::optional<std::int64_t> want = reference_count(text);
    VORN_FUZZ_CHECK(got.has_value() == want.has_value(),
                    "a count is read exactly when one is there");
    if (got) {
        VORN_FUZZ_CHECK(*got == *want, "the count agrees with the reference reading");
        VORN_FUZZ_CHECK(*got >= 0, "a count is never negative");
    }
    return 0;
}
