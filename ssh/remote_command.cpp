#include "ssh/remote_command.h"

#include "text/utf8.h"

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
        // A whole character without a GB2312 form becomes one '?' rather than one per byte.
        char32_t cp;
        const std::size_t length = decode_utf8(std::string_view(in, in_left), cp);
        const std::size_t skip = errno == EILSEQ && length > 0 ? length : 1;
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
