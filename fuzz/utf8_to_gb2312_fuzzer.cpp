// utf8_to_gb2312 converts what a server printed, so its input is any bytes at all.
// Properties: non-empty input never gives empty output; ASCII passes unchanged, so a count
// survives; the output is no longer than the input and is GB2312 that converts back without a
// single error.

#include "fuzz/fuzz_check.h"
#include "ssh/remote_command.h"

#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace {

struct iconv_closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using converter_ptr = std::unique_ptr<std::remove_pointer_t<iconv_t>, iconv_closer>;

// Whether `gb` is well-formed GB2312 (EUC-CN) as glibc reads it back.
bool converts_back(const converter_ptr& back, const std::string& gb) {
    iconv(back.get(), nullptr, nullptr, nullptr, nullptr);
    std::string out(gb.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(gb.data());
    std::size_t in_left = gb.size();
    char* dest = out.data();
    std::size_t dest_left = out.size();
    return iconv(back.get(), &in, &in_left, &dest, &dest_left) != static_cast<std::size_t>(-1) &&
           in_left == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Opened once: glibc keeps its conversion modules loaded anyway.
    static const converter_ptr back(iconv_open("UTF-8", "GB2312"));
    VORN_FUZZ_CHECK(back.get() != reinterpret_cast<iconv_t>(-1), "glibc converts GB2312");

    const std::string utf8(reinterpret_cast<const char*>(data), size);
    const std::string gb = vorn::utf8_to_gb2312(utf8);
    VORN_FUZZ_CHECK(utf8.empty() == gb.empty(), "empty output exactly for empty input");
    // GB2312 needs no more bytes than UTF-8 for a character, and '?' stands for at least one.
    VORN_FUZZ_CHECK(gb.size() <= utf8.size(), "the output is no longer than the input");
    const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) VORN_FUZZ_CHECK(gb == utf8, "ASCII passes unchanged");
    VORN_FUZZ_CHECK(converts_back(back, gb), "the output is well-formed GB2312");
    return 0;
}
