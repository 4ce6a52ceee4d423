#include "guard/cycle_log.h"

#include "guard/printable_text.h"
#include "ssh/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

constexpr int log_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

int open_retrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Why what stands at the log's path is not ours to append to; none when it is.
cycle_log::refusal judge(const struct stat& st, bool link) {
    cycle_log::refusal r;
    r.owner = st.st_uid;
    if (link) {
        r.what = cycle_log::refusal::kind::link;
    } else if (!S_ISREG(st.st_mode)) {
        r.what = cycle_log::refusal::kind::not_a_file;
    } else if (st.st_uid != ::geteuid()) {
        r.what = cycle_log::refusal::kind::other_owner;
    }
    return r;
}

// The log is used only when it is the running user's own regular file. A new one is created
// exclusively, readable by its owner only, as it can quote a server's output. An existing one
// is opened without following a link (a link planted in a shared directory would let whoever
// made it steer our lines, under root into any file) and without waiting on a FIFO
// (O_NONBLOCK), and is then refused unless it is a regular file of ours: another user who made
// it first would read what we append.
unique_fd open_log(const std::string& path, cycle_log::refusal& refused) {
    refused = {};
    // A file removed between the two opens is simply created on the next round.
    for (int round = 0; round < 3; ++round) {
        unique_fd file(open_retrying(path, log_flags | O_CREAT | O_EXCL));
        if (!file && errno == EEXIST) file = unique_fd(open_retrying(path, log_flags));
        if (!file) {
            const int error = errno;
            if (error == ENOENT) continue;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) refused = judge(st, S_ISLNK(st.st_mode));
            return file;
        }
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return unique_fd(-1);
        refused = judge(st, false);
        if (refused.what != cycle_log::refusal::kind::none) return unique_fd(-1);
        return file;
    }
    return unique_fd(-1);
}

// Another process on the same conf.ini writes the same log. Its size check and move must not
// interleave with ours, or both move the full file and the second move puts a file of a line
// or two in place of the older generation. The lock is taken on the log's directory, which,
// unlike the log, stays where it is while the file moves. Without a lock the log goes on.
unique_fd lock_directory_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path.substr(0, slash);
    unique_fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) {
        while (::flock(directory.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return directory;
}

std::uint64_t size_of(const unique_fd& file, bool& ok) {
    struct stat st {};
    ok = ::fstat(file.get(), &st) == 0;
    return ok ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string cycle_log_line(date_time when, std::string_view text) {
    std::string line = format_date_time(when);
    line += ' ';
    // Room for the text, the '\n' kept apart.
    line += printable_text(text, cycle_log::max_line_bytes - 1 - line.size());
    line += '\n';
    return line;
}

cycle_log::refusal cycle_log::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

cycle_log::cycle_log(std::string path, std::uint64_t limit_bytes)
    : path_(std::move(path)), old_path_(path_ + ".1"), limit_bytes_(limit_bytes) {}

bool cycle_log::append(date_time when, std::string_view text) {
    try {
        const std::string line = cycle_log_line(when, text);
        std::lock_guard lock(mutex_);
        const unique_fd writers_lock = lock_directory_of(path_);

        unique_fd file = open_log(path_, refused_);
        if (!file) return false;
        bool ok = false;
        const std::uint64_t size = size_of(file, ok);
        if (!ok) return false;
        // A line too long for any file still goes into an empty one rather than nowhere.
        if (size > 0 && size + line.size() > limit_bytes_) {
            // Without the rename the file would only grow; the line is given up instead.
            if (::rename(path_.c_str(), old_path_.c_str()) != 0) return false;
            file = open_log(path_, refused_);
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
