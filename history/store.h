#pragma once

#include "history/cycle_record.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vorn::history {

// How long the history keeps what, in days before today: every cycle of today and the 30 days
// before it, and the day summaries of today and the 400 days before it. A cycle older than that
// when it arrives is not recorded, so a day's summary only ever grows from cycles it holds.
constexpr std::int64_t cycle_days_kept = 30;
constexpr std::int64_t summary_days_kept = 400;

struct store_options {
    // The local time (seconds, as the cycles carry it); decides what pruning removes and names a
    // damaged file moved aside.
    std::function<std::int64_t()> now;
    // One English log line at a time, called on the writer thread: a failure once when it
    // starts, once more when writing works again, a damaged file moved aside.
    std::function<void(const std::string&)> report;
    // After a failure, the next attempt waits this long; cycles wait in memory meanwhile.
    std::chrono::milliseconds retry_after{std::chrono::seconds(10)};
    // How long one statement waits for another program's lock before it counts as a failure.
    std::chrono::milliseconds busy_timeout{std::chrono::seconds(1)};
    // Cycles waiting in memory at most; beyond it the oldest are dropped (and counted).
    std::size_t most_waiting = 50'000;
    // Rows one pruning run removes at most, so a long-closed database is caught up in steps
    // between batches of cycles.
    std::size_t prune_rows_per_run = 5'000;
};

// The one writer of the history database at `path`, shared by every guard of the process.
//
// record() only queues the cycle and returns; a thread of the store's own writes what is
// queued in one transaction per batch and keeps each day's summary up to date in the same
// transaction (cycles per outcome, healthy cycles, restarts, login latency p50/p95/max, the
// worst outcome). Pruning runs on that thread when the store opens the file and whenever the
// day changes, in bounded runs.
//
// No failure reaches a guard. A file that is locked by another program, full, read-only, in an
// unwritable directory or of a newer schema leaves the cycles waiting in memory (at most
// most_waiting) and is tried again after retry_after. A file that is damaged, or is no
// database at all, is renamed to "<path>.corrupt-YYYYMMDD-HHMMSS" (its WAL file with it) and a
// fresh one is started. Each of these is said once through `report`.
//
// Thread-safe. The destructor makes one last attempt to write what waits, then stops the thread.
class store {
  public:
    store(std::string path, store_options options);
    ~store();
    store(const store&) = delete;
    store& operator=(const store&) = delete;

    // Queues the cycle; never waits for the disk.
    void record(cycle_record cycle);

    // Waits until the writer has run a whole turn begun after this call and then had nothing
    // left to do (everything queued is written and pruning is done), or until `within` has
    // passed. True when everything is written; false while writing fails.
    bool flush(std::chrono::milliseconds within = std::chrono::seconds(10));

    const std::string& path() const { return path_; }

  private:
    struct writer;
    void run();

    std::string path_;
    store_options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable turned_;
    std::deque<cycle_record> incoming_;
    std::size_t dropped_ = 0;  // by record() when too many waited
    std::uint64_t turns_asked_ = 0;
    std::uint64_t turns_done_ = 0;
    bool idle_ = false;  // after the last finished turn: nothing waiting, pruning done, no failure
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorn::history
