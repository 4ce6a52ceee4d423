#pragma once

#include "engine/background_task.h"
#include "guard/guard_cycle.h"

#include <functional>
#include <memory>
#include <string>

namespace vorn {

// How many guard cycles of the process run at once: more would log in to many servers in the
// same instant and hold a thread and a connection each. The rest wait their turn, oldest first.
inline constexpr int default_cycle_slots = 8;

// The number of cycles allowed at once now, and how many wait for one of them.
int cycle_slots();
int cycles_waiting();

// Another limit while it lives (a test's or a benchmark's), the previous one back after it.
class scoped_cycle_slots {
  public:
    explicit scoped_cycle_slots(int allowed);
    ~scoped_cycle_slots();
    scoped_cycle_slots(const scoped_cycle_slots&) = delete;
    scoped_cycle_slots& operator=(const scoped_cycle_slots&) = delete;

  private:
    int previous_;
};

// Runs one guard cycle on a thread of its own, never waited for, as soon as one of the
// cycle_slots() is free. Everything the worker uses is handed over by value; its result reaches
// `on_result` through the mailbox, on the window's thread. True when it started at once; false
// when it waits for a slot, and then `on_start` (if any) runs on the window's thread once it has
// one. A waiting cycle whose mailbox is closed meanwhile never runs.
bool run_cycle_in_background(cycle_request request, cycle_seams seams,
                             std::shared_ptr<result_mailbox> mailbox,
                             std::function<void(const cycle_result&)> on_result,
                             std::function<void()> on_start = {});

// What a connection test learnt: whether the login worked, why not (in the words of a cycle's
// reason), and what the SSH layer noted of a login that worked, for the log.
struct connection_answer {
    bool opened = false;
    std::string reason;
    std::string notice;
};

// Logs in once with `seams.open` on a thread of its own, never waited for, and logs out again
// there as soon as the login is known to work, so no session outlives the test. The answer
// reaches `on_answer` through the mailbox, on the window's thread, after the logout. The
// operator waits for it: it does not queue behind the guards' cycles.
void test_connection_in_background(ssh::endpoint where, cycle_seams seams,
                                   std::shared_ptr<result_mailbox> mailbox,
                                   std::function<void(const connection_answer&)> on_answer);

// True while a guard cycle or a connection test has not yet finished, a waiting cycle included
// (background_tasks_running counts every kind of task that has started).
bool cycle_running();

}  // namespace vorn
