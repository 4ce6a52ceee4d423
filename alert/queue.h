#pragma once

#include "alert/alert.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// One alert waiting for one channel.
struct queued_alert {
    std::uint64_t number = 0;  // unique within the queue, across restarts
    std::string channel_id;    // never the channel's address: the file holds no secret
    alert message;
    int failures = 0;  // failed attempts so far
    std::int64_t queued_at = 0;
    std::int64_t next_attempt_at = 0;
};

// How the last attempts through one channel went, kept beside the waiting alerts so that it
// outlives a restart. Times are on the queue's clock; 0 when it never happened.
struct channel_record {
    std::string channel_id;
    std::int64_t last_delivered_at = 0;
    std::int64_t last_failed_at = 0;
    bool last_failed = false;  // the latest attempt failed
    std::string last_error;    // the answer to the latest failed attempt: one line, no secret
};

// The pause after the n-th failed attempt in a row (n >= 1): 30 s, 1, 2, 5, 10, 20, 40 min, then
// every hour.
std::int64_t retry_pause(int failures);
constexpr std::int64_t longest_retry_pause = 3600;

// Alerts not yet delivered, kept in a small file (beside the settings file) so that quitting or
// a reboot neither loses nor repeats them: every change is written at once, whole, to a fresh
// file renamed over the old one (no file when nothing waits and nothing was recorded). The file is
// the owner's alone (0600), never followed through a symbolic link, and holds channel ids, never
// addresses or secrets. Beside the alerts it keeps one record per channel of its last delivery and
// failure; a file from before those records loads as one without them. A queue file (or a temporary
// one) that another user owns is neither loaded nor replaced nor removed: waiting alerts then stay
// in memory, and the returned lines say why. At most `capacity` entries
// wait; adding to a full queue drops the oldest.
//
// Times are whole seconds on the clock handed in (the app's wall clock); an entry whose next
// attempt lies more than longest_retry_pause ahead is taken as due, so a clock set back cannot
// hold alerts for long.
//
// Thread-safe. The returned strings are log lines for the caller to write.
class alert_queue {
  public:
    static constexpr std::size_t default_capacity = 100;
    // Failed attempts are counted up to here: at an hour apart, more than a century of them. A
    // larger count read from the file is taken as this one.
    static constexpr int most_failures = 1'000'000;

    alert_queue(std::string path, std::function<std::int64_t()> now,
                std::size_t capacity = default_capacity);

    // Reads what an earlier run left; entries already held are replaced. No file is an empty
    // queue; unreadable entries are skipped, with a line.
    std::vector<std::string> load();

    // Queues `a` once for each channel, due at once, and writes the file before returning.
    std::vector<std::string> add(const alert& a, const std::vector<std::string>& channel_ids);

    // Entries due now, oldest first.
    std::vector<queued_alert> due() const;
    // When the next entry falls due; nullopt when nothing waits.
    std::optional<std::int64_t> next_attempt_at() const;
    std::vector<queued_alert> entries() const;
    // One per channel that has had an attempt, in the order first recorded.
    std::vector<channel_record> records() const;

    // After an attempt: delivered (or given up) entries leave the queue, failed ones wait
    // retry_pause(failures). delivered() and mark_failed() also record the attempt for the
    // entry's channel; `answer` is what the service said (kept as one short line). An entry that
    // is no longer queued is ignored.
    std::vector<std::string> remove(std::uint64_t number);
    std::vector<std::string> delivered(std::uint64_t number);
    std::vector<std::string> mark_failed(std::uint64_t number, std::string_view answer = {});
    // Drops the record of a channel that is no longer configured, so a later channel given the
    // same id starts without it.
    std::vector<std::string> forget_channel(const std::string& channel_id);

    const std::string& path() const { return path_; }

    // Held by whoever sends the due entries, so two senders never send the same one twice;
    // owns_lock() is false when someone else is sending.
    std::unique_lock<std::mutex> try_begin_sending() {
        return std::unique_lock<std::mutex>(sending_, std::try_to_lock);
    }

  private:
    std::vector<std::string> save_locked();
    bool due_locked(const queued_alert& entry, std::int64_t now) const;
    channel_record& record_locked(const std::string& channel_id);

    std::string path_;
    std::function<std::int64_t()> now_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::mutex sending_;
    std::vector<queued_alert> entries_;  // oldest first
    std::vector<channel_record> records_;
    std::uint64_t next_number_ = 1;
};

}  // namespace vorn
