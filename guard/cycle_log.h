#pragma once

#include "guard/date_time.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn {

// The cycle log: one UTF-8 line per event, "YYYY-MM-DD HH:MM:SS text\n", appended to a file
// beside the conf.ini in use, when that file is the running user's own. Each line goes out whole in
// one write on an O_APPEND descriptor opened for that line alone, so a crash loses at most the line
// being written, nothing stays open between lines, and a file deleted or renamed meanwhile is
// simply created again. When a line would take the file past the limit, the file becomes "<path>.1"
// (replacing the older generation) and a fresh file starts. Writers in several processes may share
// one log: each line's size check, move and write happen under a lock (flock) on the log's
// directory. A log that cannot be written never holds up the guard: append reports false and never
// throws.
class cycle_log {
  public:
    // The longest line written, date-time and '\n' included; longer text is cut and ends in "…".
    static constexpr std::size_t max_line_bytes = 2048;

    explicit cycle_log(std::string path, std::uint64_t limit_bytes = std::uint64_t{1} << 20);

    // Thread-safe. True when the whole line reached the file.
    bool append(date_time when, std::string_view text);

    // Why the last append left the file at the path alone: only a regular file that the running
    // user owns is appended to; none also when the file was used, or could not be made or opened.
    struct refusal {
        enum class kind { none, link, not_a_file, other_owner };
        kind what = kind::none;
        unsigned owner = 0;  // the uid owning what is there
    };
    refusal refused() const;

    const std::string& path() const { return path_; }
    // Where the previous generation is kept: the path with ".1" added.
    const std::string& old_path() const { return old_path_; }

  private:
    std::string path_;
    std::string old_path_;
    std::uint64_t limit_bytes_;
    mutable std::mutex mutex_;
    refusal refused_;
};

// The line append writes for `text` at `when`, '\n' included: the text as printable_text shows
// it (control characters, invalid UTF-8 and the characters that break or reorder a line on
// screen as visible escapes), and the result is at most cycle_log::max_line_bytes long.
std::string cycle_log_line(date_time when, std::string_view text);

}  // namespace vorn
