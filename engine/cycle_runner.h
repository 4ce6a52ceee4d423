#pragma once

#include "engine/background_task.h"
#include "guard/guard_cycle.h"

#include <functional>
#include <memory>
#include <string>

namespace vorn {

// Runs one guard cycle on a thread of its own, never waited for. Everything the worker uses is
// handed over by value; its result reaches `on_result` through the mailbox, on the window's
// thread.
void run_cycle_in_background(cycle_request request, cycle_seams seams,
                             std::shared_ptr<result_mailbox> mailbox,
                             std::function<void(const cycle_result&)> on_result);

// What a connection test learnt: whether the login worked, why not (in the words of a cycle's
// reason), and what the SSH layer noted of a login that worked, for the log.
struct connection_answer {
    bool opened = false;
    std::string reason;
    std::string notice;
};

// Logs in once with `seams.open` on a thread of its own, never waited for, and logs out again
// there as soon as the login is known to work, so no session outlives the test. The answer
// reaches `on_answer` through the mailbox, on the window's thread, after the logout.
void test_connection_in_background(ssh::endpoint where, cycle_seams seams,
                                   std::shared_ptr<result_mailbox> mailbox,
                                   std::function<void(const connection_answer&)> on_answer);

// True while a guard cycle or a connection test has not yet finished (background_tasks_running
// counts every kind of task).
bool cycle_running();

}  // namespace vorn
