#include "alert/queue.h"

#include "alert/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

constexpr std::string_view file_header = "vorn-guard alert queue 1";
// A hundred alerts take a few hundred KiB at most; anything far bigger was not written by us.
constexpr off_t file_limit = 8 * 1024 * 1024;
constexpr std::size_t field_count = 13;
// A channel's record: "channel", id, last delivery, last failure, "ok" or "failed", last answer.
// Its first field is no entry number, so an entry is never read as a record or the other way.
constexpr std::string_view record_tag = "channel";
constexpr std::size_t record_field_count = 6;
// The answer to a failed attempt is kept this long; it is shown on one line of a dialog.
constexpr std::size_t answer_limit = 300;

class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor() { close(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The result of close(2), for a write that only counts once it is closed.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string error_text(int error) { return std::strerror(error); }

// The queue is ours only when the running user owns it. Another user could have made it first in
// a directory they may write (a shared folder a portable copy runs from): such a file is neither
// read (its entries would go to our channels) nor written or removed.
std::string foreign_owner_text(const struct stat& st) {
    return "belongs to another user (uid " + std::to_string(st.st_uid) + "), not to uid " +
           std::to_string(::geteuid());
}

// Why what stands at `path` (not followed) is not ours to replace or remove; empty when nothing
// stands there or it is ours.
std::string not_ours(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return {};
    return path + " " + foreign_owner_text(st);
}

// now - then, held within the 64 bits: a time edited into the file may be anything.
std::int64_t seconds_since(std::int64_t then, std::int64_t now) {
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(now, then, &seconds)) {
        return then < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    return seconds;
}

std::string age_text(std::int64_t seconds) {
    if (seconds < 120) return std::to_string(std::max<std::int64_t>(seconds, 0)) + " s";
    if (seconds < 7200) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds / 3600) + " h";
}

// One line of the file: the fields separated by tabs, each with its line breaks escaped.
template <std::size_t N>
std::string joined_line(const std::array<std::string, N>& fields) {
    std::string line;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) line += '\t';
        line += escape_breaks(fields[i]);
    }
    line += '\n';
    return line;
}

std::string entry_line(const queued_alert& e) {
    const alert& a = e.message;
    const std::array<std::string, field_count> fields{std::to_string(e.number),
                                                      e.channel_id,
                                                      std::string(kind_name(a.kind)),
                                                      std::to_string(e.failures),
                                                      std::to_string(e.queued_at),
                                                      std::to_string(e.next_attempt_at),
                                                      a.summary,
                                                      a.body,
                                                      a.server,
                                                      a.service,
                                                      a.outcome,
                                                      a.time,
                                                      a.reason};
    return joined_line(fields);
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Digits only. A count past alert_queue::most_failures (however many digits it has) is read as
// that, so a file edited by hand neither overflows the count nor loses its alert.
bool parse_failures(std::string_view text, int& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    constexpr std::int64_t most = alert_queue::most_failures;
    std::int64_t n = 0;
    for (const char c : text) n = std::min(n * 10 + (c - '0'), most);
    out = static_cast<int>(n);
    return true;
}

std::string record_line(const channel_record& r) {
    const std::array<std::string, record_field_count> fields{std::string(record_tag),
                                                             r.channel_id,
                                                             std::to_string(r.last_delivered_at),
                                                             std::to_string(r.last_failed_at),
                                                             r.last_failed ? "failed" : "ok",
                                                             r.last_error};
    return joined_line(fields);
}

std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(unescape_breaks(line.substr(start, tab - start)));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

bool is_record(const std::vector<std::string>& fields) {
    return !fields.empty() && fields[0] == record_tag;
}

std::optional<channel_record> parse_record(std::vector<std::string> fields) {
    if (fields.size() != record_field_count || fields[1].empty()) return std::nullopt;
    channel_record r;
    if (!parse_number(fields[2], r.last_delivered_at) ||
        !parse_number(fields[3], r.last_failed_at) ||
        (fields[4] != "ok" && fields[4] != "failed")) {
        return std::nullopt;
    }
    r.channel_id = std::move(fields[1]);
    r.last_failed = fields[4] == "failed";
    r.last_error = one_line(fields[5], answer_limit);
    return r;
}

std::optional<queued_alert> parse_entry(std::vector<std::string> fields) {
    if (fields.size() != field_count) return std::nullopt;
    queued_alert e;
    const std::optional<alert_kind> kind = kind_from_name(fields[2]);
    if (!parse_number(fields[0], e.number) || e.number == 0 || fields[1].empty() || !kind ||
        !parse_failures(fields[3], e.failures) || !parse_number(fields[4], e.queued_at) ||
        !parse_number(fields[5], e.next_attempt_at)) {
        return std::nullopt;
    }
    e.channel_id = std::move(fields[1]);
    e.message.kind = *kind;
    e.message.summary = std::move(fields[6]);
    e.message.body = std::move(fields[7]);
    e.message.server = std::move(fields[8]);
    e.message.service = std::move(fields[9]);
    e.message.outcome = std::move(fields[10]);
    e.message.time = std::move(fields[11]);
    e.message.reason = std::move(fields[12]);
    return e;
}

std::string describe(const queued_alert& e, std::int64_t now) {
    return std::string(kind_name(e.message.kind)) + " alert \"" + one_line(e.message.summary, 120) +
           "\" for channel #" + e.channel_id + ", queued " +
           age_text(seconds_since(e.queued_at, now)) + " ago";
}

}  // namespace

std::int64_t retry_pause(int failures) {
    static constexpr std::array<std::int64_t, 7> pauses{30, 60, 120, 300, 600, 1200, 2400};
    if (failures < 1) return pauses[0];
    if (static_cast<std::size_t>(failures) > pauses.size()) return longest_retry_pause;
    return pauses[static_cast<std::size_t>(failures) - 1];
}

alert_queue::alert_queue(std::string path, std::function<std::int64_t()> now, std::size_t capacity)
    : path_(std::move(path)), now_(std::move(now)), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::vector<std::string> alert_queue::load() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    entries_.clear();
    records_.clear();
    // O_NONBLOCK: a FIFO planted at the path must not hold us; it is refused below.
    file_descriptor file(
        open_retrying(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        if (errno != ENOENT) {
            lines.push_back("alert queue: cannot read " + path_ + ": " + error_text(errno));
        }
        return lines;
    }
    struct stat st {};
    const bool stated = ::fstat(file.get(), &st) == 0;
    if (stated && st.st_uid != ::geteuid()) {
        lines.push_back("alert queue: " + path_ + " " + foreign_owner_text(st) +
                        "; not loaded, and left as it is");
        return lines;
    }
    if (!stated || !S_ISREG(st.st_mode) || st.st_size > file_limit) {
        lines.push_back("alert queue: " + path_ + " is not a queue file; ignored");
        return lines;
    }
    std::string content;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lines.push_back("alert queue: cannot read " + path_ + ": " + error_text(errno));
            return lines;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > static_cast<std::size_t>(file_limit)) break;
    }
    std::string_view rest = content;
    const std::size_t first_end = std::min(rest.find('\n'), rest.size());
    if (rest.substr(0, first_end) != file_header) {
        lines.push_back("alert queue: " + path_ + " is not a queue file; ignored");
        return lines;
    }
    rest.remove_prefix(std::min(first_end + 1, rest.size()));
    std::size_t skipped = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // A line without its end was torn by a crash while written elsewhere; skip it too.
        if (end == std::string_view::npos) {
            ++skipped;
            break;
        }
        std::vector<std::string> fields = split_fields(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (is_record(fields)) {
            std::optional<channel_record> record = parse_record(std::move(fields));
            if (!record ||
                std::any_of(records_.begin(), records_.end(), [&](const channel_record& r) {
                    return r.channel_id == record->channel_id;
                })) {
                ++skipped;
            } else {
                records_.push_back(std::move(*record));
            }
            continue;
        }
        std::optional<queued_alert> entry = parse_entry(std::move(fields));
        const bool duplicate =
            entry && std::any_of(entries_.begin(), entries_.end(),
                                 [&](const queued_alert& e) { return e.number == entry->number; });
        if (!entry || duplicate) {
            ++skipped;
            continue;
        }
        next_number_ = std::max(next_number_, entry->number + 1);
        entries_.push_back(std::move(*entry));
    }
    if (skipped > 0) {
        lines.push_back("alert queue: skipped " + std::to_string(skipped) +
                        " unreadable entries in " + path_);
    }
    while (entries_.size() > capacity_) {
        lines.push_back("alert queue full (" + std::to_string(capacity_) + "): dropped " +
                        describe(entries_.front(), now_()));
        entries_.erase(entries_.begin());
    }
    if (records_.size() > capacity_) {
        records_.erase(records_.begin(),
                       records_.begin() + static_cast<std::ptrdiff_t>(records_.size() - capacity_));
    }
    if (!entries_.empty()) {
        lines.push_back("alert queue: " + std::to_string(entries_.size()) +
                        " alerts still to send from " + path_);
    }
    return lines;
}

std::vector<std::string> alert_queue::add(const alert& a,
                                          const std::vector<std::string>& channel_ids) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    if (channel_ids.empty()) return lines;
    const std::int64_t now = now_();
    for (const std::string& id : channel_ids) {
        queued_alert e;
        e.number = next_number_++;
        e.channel_id = id;
        e.message = a;
        e.queued_at = now;
        e.next_attempt_at = now;
        entries_.push_back(std::move(e));
    }
    while (entries_.size() > capacity_) {
        lines.push_back("alert queue full (" + std::to_string(capacity_) + "): dropped " +
                        describe(entries_.front(), now));
        entries_.erase(entries_.begin());
    }
    std::vector<std::string> saved = save_locked();
    lines.insert(lines.end(), saved.begin(), saved.end());
    return lines;
}

bool alert_queue::due_locked(const queued_alert& entry, std::int64_t now) const {
    return entry.next_attempt_at <= now || entry.next_attempt_at - now > longest_retry_pause;
}

std::vector<queued_alert> alert_queue::due() const {
    std::lock_guard lock(mutex_);
    const std::int64_t now = now_();
    std::vector<queued_alert> out;
    for (const queued_alert& e : entries_) {
        if (due_locked(e, now)) out.push_back(e);
    }
    return out;
}

std::optional<std::int64_t> alert_queue::next_attempt_at() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    const std::int64_t now = now_();
    std::int64_t next = entries_.front().next_attempt_at;
    for (const queued_alert& e : entries_) {
        next = std::min(next, due_locked(e, now) ? now : e.next_attempt_at);
    }
    return next;
}

std::vector<queued_alert> alert_queue::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> alert_queue::remove(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [number](const queued_alert& e) { return e.number == number; });
    if (it == entries_.end()) return {};
    entries_.erase(it);
    return save_locked();
}

std::vector<channel_record> alert_queue::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

channel_record& alert_queue::record_locked(const std::string& channel_id) {
    const auto it =
        std::find_if(records_.begin(), records_.end(),
                     [&channel_id](const channel_record& r) { return r.channel_id == channel_id; });
    if (it != records_.end()) return *it;
    // As many channels as alerts may wait; past that, the one recorded first makes room.
    if (records_.size() >= capacity_) records_.erase(records_.begin());
    channel_record& fresh = records_.emplace_back();
    fresh.channel_id = channel_id;
    return fresh;
}

std::vector<std::string> alert_queue::delivered(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [number](const queued_alert& e) { return e.number == number; });
    if (it == entries_.end()) return {};
    channel_record& record = record_locked(it->channel_id);
    record.last_delivered_at = now_();
    record.last_failed = false;
    entries_.erase(it);
    return save_locked();
}

std::vector<std::string> alert_queue::mark_failed(std::uint64_t number, std::string_view answer) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [number](const queued_alert& e) { return e.number == number; });
    if (it == entries_.end()) return {};
    const std::int64_t now = now_();
    it->failures = std::min(it->failures + 1, most_failures);
    it->next_attempt_at = now + retry_pause(it->failures);
    channel_record& record = record_locked(it->channel_id);
    record.last_failed_at = now;
    record.last_failed = true;
    record.last_error = one_line(answer, answer_limit);
    return save_locked();
}

std::vector<std::string> alert_queue::forget_channel(const std::string& channel_id) {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(records_.begin(), records_.end(),
                     [&channel_id](const channel_record& r) { return r.channel_id == channel_id; });
    if (it == records_.end()) return {};
    records_.erase(it);
    return save_locked();
}

std::vector<std::string> alert_queue::save_locked() {
    std::vector<std::string> lines;
    const auto refused = [&](const std::string& why) {
        lines.push_back("alert queue: " + why + "; waiting alerts are kept in memory only");
        return lines;
    };
    const auto failed = [&](const std::string& what, int error) {
        return refused("cannot " + what + " " + path_ + ": " + error_text(error));
    };
    if (const std::string why = not_ours(path_); !why.empty()) return refused(why);
    if (entries_.empty() && records_.empty()) {
        // Nothing waits and nothing was recorded: no file is the empty queue.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return failed("remove", errno);
        return lines;
    }
    std::string content(file_header);
    content += '\n';
    for (const queued_alert& e : entries_) content += entry_line(e);
    for (const channel_record& r : records_) content += record_line(r);

    const std::string temp = path_ + ".tmp";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = open_retrying(temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a run of ours that ended while writing; unlink removes a link itself, never its
        // target. What another user put there stays.
        if (const std::string why = not_ours(temp); !why.empty()) return refused(why);
        ::unlink(temp.c_str());
        fd = open_retrying(temp.c_str(), flags, 0600);
    }
    file_descriptor file(fd);
    if (!file) return failed("write", errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || st.st_uid != ::geteuid()) {
        // Made exclusively, so ours; a file system that says otherwise gets nothing of ours.
        file.close();
        ::unlink(temp.c_str());
        return refused(temp + " was not created as this user's own file");
    }
    if (!write_all(file.get(), content) || ::fsync(file.get()) != 0) {
        const int error = errno;
        file.close();
        ::unlink(temp.c_str());
        return failed("write", error);
    }
    if (!file.close()) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failed("write", error);
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failed("replace", error);
    }
    // The rename itself must reach the disk for the change to outlive a power cut.
    const std::size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path_.substr(0, slash);
    if (file_descriptor d(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) {
        ::fsync(d.get());
    }
    return lines;
}

}  // namespace vorn
