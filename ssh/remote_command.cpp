#include "ssh/remote_command.h"

#include "text/utf8.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <string_view>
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

// glibc's converters drop Unicode tag characters (U+E0000..U+E007F) without a word, so a text
// of nothing but tags would come out empty. Where the next one starts, or the text's size.
std::size_t next_tag_character(std::string_view text) {
    for (std::size_t at = text.find('\xF3'); at != std::string_view::npos;
         at = text.find('\xF3', at + 1)) {
        if (at + 3 < text.size() && text[at + 1] == '\xA0' &&
            (text[at + 2] == '\x80' || text[at + 2] == '\x81') &&
            (static_cast<unsigned char>(text[at + 3]) & 0xC0) == 0x80) {
            return at;
        }
    }
    return text.size();
}

constexpr std::size_t tag_character_length = 4;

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
        // iconv sees only the text up to the next tag character, which is ours to replace.
        const std::size_t tag_at = next_tag_character(std::string_view(in, in_left));
        if (tag_at == 0) {
            if (written == out.size()) out.resize(out.size() * 2 + 16);
            out[written++] = '?';
            in += tag_character_length;
            in_left -= tag_character_length;
            continue;
        }
        std::size_t chunk_left = tag_at;
        char* dest = out.data() + written;
        std::size_t dest_left = out.size() - written;
        const std::size_t rc = iconv(cd.get(), &in, &chunk_left, &dest, &dest_left);
        written = out.size() - dest_left;
        in_left -= tag_at - chunk_left;
        if (rc != static_cast<std::size_t>(-1)) continue;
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
