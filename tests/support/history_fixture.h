#pragma once

// A history database in a throw-away directory, a clock the test sets, and the lines the store
// reports. Plain C++, no Qt.

#include "history/reader.h"
#include "history/store.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

// What a store said, kept for the test to read from its own thread.
class report_lines {
  public:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct history_fixture {
    temp_dir dir;
    std::string path = dir.file("history.sqlite");
    std::shared_ptr<std::atomic<std::int64_t>> clock =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<report_lines> reports = std::make_shared<report_lines>();

    history::store_options options() const {
        history::store_options o;
        o.now = [c = clock] { return c->load(); };
        o.report = [r = reports](const std::string& line) { r->add(line); };
        o.retry_after = std::chrono::milliseconds(50);
        o.busy_timeout = std::chrono::milliseconds(100);
        return o;
    }
    std::unique_ptr<history::store> open_store() const {
        return std::make_unique<history::store>(path, options());
    }
    history::reader reader() const { return history::reader(path); }
};

inline history::cycle_record cycle_at(const std::string& guard, std::int64_t time,
                                      history::level l = history::level::healthy,
                                      const std::string& outcome = "restarted") {
    history::cycle_record c;
    c.time = time;
    c.guard = guard;
    c.service = "nginx";
    c.outcome = outcome;
    c.outcome_text = outcome + " text";
    c.outcome_level = l;
    c.decided_by = "is-active";
    c.login_ms = 40;
    c.checks = {{"count", 3}, {"restart", 200}};
    c.restarted = true;
    return c;
}

}  // namespace vorn::test
