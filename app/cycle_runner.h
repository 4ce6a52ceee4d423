#pragma once

#include "guard/guard_cycle.h"

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorn {

// Where a worker hands its result. The window closes it when it goes; a result that arrives
// afterwards is dropped, and so is one posted just before that the window has not yet run.
// Results travel through a standard mutex, not inside Qt's event, so every write on one side is
// ordered before the other side reads it in a way the thread sanitizer can check too; the
// posted event only wakes the receiver, which calls take_all() from its invokable `drain`.
class result_mailbox {
  public:
    explicit result_mailbox(QObject* receiver) : receiver_(receiver) {}
    void close();
    // Queues `deliver` for the receiver's thread; false when the mailbox is closed.
    bool post(std::function<void()> deliver);
    // What has arrived since the last call, oldest first.
    std::deque<std::function<void()>> take_all();

  private:
    std::mutex mutex_;
    QObject* receiver_;
    std::deque<std::function<void()>> pending_;
};

// Runs one guard cycle on a thread of its own, never waited for. Everything the worker uses is
// handed over by value; its result reaches `on_result` through the mailbox, on the window's
// thread.
void run_cycle_in_background(cycle_request request, cycle_seams seams,
                             std::shared_ptr<result_mailbox> mailbox,
                             std::function<void(const cycle_result&)> on_result);

// What a connection test learnt: whether the login worked, and what the SSH layer noted of it
// for the log.
struct connection_answer {
    bool opened = false;
    std::string notice;
};

// Logs in once with `seams.open` on a thread of its own, never waited for, and logs out again
// there as soon as the login is known to work, so no session outlives the test. The answer
// reaches `on_answer` through the mailbox, on the window's thread, after the logout.
void test_connection_in_background(ssh::endpoint where, cycle_seams seams,
                                   std::shared_ptr<result_mailbox> mailbox,
                                   std::function<void(const connection_answer&)> on_answer);

// True while any worker (a guard cycle or a connection test) has not yet returned; lets the
// process and tests know when no thread can still be at work.
bool cycle_running();

}  // namespace vorn
