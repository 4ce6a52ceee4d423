#include "ssh/remote_command.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <type_traits>

namespace vorn {
namespace {

struct iconv_closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using converter_ptr = std::unique_ptr<std::remove_pointer_t<iconv_t>, iconv_closer>;

bool is_continuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

// Length of the well-formed UTF-8 sequence at the start of [p, p + left), or 1 when it is not
// one. Lets a character without a GB2312 form become one '?' rather than one per byte.
std::size_t sequence_length(const char* p, std::size_t left) {
    const auto lead = static_cast<unsigned char>(p[0]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    if (length > left) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(static_cast<unsigned char>(p[i]))) return 1;
    }
    return length;
}

// Without a converter ASCII still passes, so a count from the server survives.
std::string ascii_only(const std::string& utf8) {
    std::string out = utf8;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
    return out;
}

}  // namespace

std::string utf8_to_gb2312(const std::string& utf8) {
    if (utf8.empty()) return {};
    converter_ptr cd(iconv_open("GB2312", "UTF-8"));
    if (cd.get() == reinterpret_cast<iconv_t>(-1)) {
        cd.release();
        return ascii_only(utf8);
    }
    // GB2312 never needs more bytes than UTF-8 for the same text ('?' replaces at least one).
    std::string out(utf8.size(), '\0');
    std::size_t written = 0;
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    while (in_left > 0) {
        char* dest = out.data() + written;
        std::size_t dest_left = out.size() - written;
        const std::size_t rc = iconv(cd.get(), &in, &in_left, &dest, &dest_left);
        written = out.size() - dest_left;
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 16);
            continue;
        }
        // EILSEQ (not UTF-8, or no GB2312 form) or EINVAL (cut off at the end): one '?' and on.
        const std::size_t skip = errno == EILSEQ ? sequence_length(in, in_left) : 1;
        if (written == out.size()) out.resize(out.size() * 2 + 16);
        out[written++] = '?';
        in += skip;
        in_left -= skip;
    }
    out.resize(written);
    return out;
}

ssh::command_result run_remote_command(ssh::session& session, const std::string& command) {
    ssh::command_result result = session.channel_exec(command);
    result.out = utf8_to_gb2312(result.out);
    return result;
}

}  // namespace vorn
