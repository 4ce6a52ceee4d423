#include "guard/cycle_log.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

// Closes the descriptor on every path out.
class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    file_descriptor& operator=(file_descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~file_descriptor() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// O_NONBLOCK keeps a FIFO planted at the path from holding the guard until a reader comes;
// anything but a regular file is refused afterwards. The log can quote a server's output, so
// it is readable by its owner only.
file_descriptor open_log(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0600);
    } while (fd < 0 && errno == EINTR);
    file_descriptor file(fd);
    if (!file) return file;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return file_descriptor(-1);
    return file;
}

// Another process on the same conf.ini writes the same log. Its size check and move must not
// interleave with ours, or both move the full file and the second move puts a file of a line
// or two in place of the older generation. The lock is taken on the log's directory, which,
// unlike the log, stays where it is while the file moves. Without a lock the log goes on.
file_descriptor lock_directory_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path.substr(0, slash);
    file_descriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) {
        while (::flock(directory.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return directory;
}

std::uint64_t size_of(const file_descriptor& file, bool& ok) {
    struct stat st {};
    ok = ::fstat(file.get(), &st) == 0;
    return ok ? static_cast<std::uint64_t>(st.st_size) : 0;
}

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

std::string cycle_log_line(date_time when, std::string_view text) {
    static constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // …
    std::string line = format_date_time(when);
    line += ' ';
    const std::size_t limit = cycle_log::max_line_bytes - 1;  // room for the '\n'
    // The last length at which the ellipsis still fits, should the text turn out too long.
    std::size_t cut = line.size();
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
        if (line.size() + piece.size() > limit) {
            cut_short = true;
            break;
        }
        line += piece;
        if (line.size() + ellipsis.size() <= limit) cut = line.size();
    }
    if (cut_short) {
        line.resize(cut);
        line += ellipsis;
    }
    line += '\n';
    return line;
}

cycle_log::cycle_log(std::string path, std::uint64_t limit_bytes)
    : path_(std::move(path)), old_path_(path_ + ".1"), limit_bytes_(limit_bytes) {}

bool cycle_log::append(date_time when, std::string_view text) {
    try {
        const std::string line = cycle_log_line(when, text);
        std::lock_guard lock(mutex_);
        const file_descriptor writers_lock = lock_directory_of(path_);

        file_descriptor file = open_log(path_);
        if (!file) return false;
        bool ok = false;
        const std::uint64_t size = size_of(file, ok);
        if (!ok) return false;
        // A line too long for any file still goes into an empty one rather than nowhere.
        if (size > 0 && size + line.size() > limit_bytes_) {
            // Without the rename the file would only grow; the line is given up instead.
            if (::rename(path_.c_str(), old_path_.c_str()) != 0) return false;
            file = open_log(path_);
            if (!file) return false;
        }

        ssize_t written;
        do {
            written = ::write(file.get(), line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        if (written == static_cast<ssize_t>(line.size())) return true;
        if (written > 0) {
            // Disk full part-way: take the torn piece back so the next line starts a line of
            // its own, unless someone else has written after it meanwhile.
            const off_t end = ::lseek(file.get(), 0, SEEK_CUR);
            const std::uint64_t now = size_of(file, ok);
            if (end >= 0 && ok && now == static_cast<std::uint64_t>(end)) {
                [[maybe_unused]] const int r = ::ftruncate(file.get(), end - written);
            }
        }
        return false;
    } catch (...) {
        // Allocation and locking are all that can throw; the guard goes on without this line.
        return false;
    }
}

}  // namespace vorn
