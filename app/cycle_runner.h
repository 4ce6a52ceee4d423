#pragma once

#include "guard/guard_cycle.h"

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace vorn {

// Where a worker hands its result. The window closes it when it goes; a result that arrives
// afterwards is dropped, and one posted just before is dropped with the window's other events.
class result_mailbox {
  public:
    explicit result_mailbox(QObject* receiver) : receiver_(receiver) {}
    void close();
    // Queues `deliver` to run on the receiver's thread; false when the mailbox is closed.
    bool post(std::function<void()> deliver);

  private:
    std::mutex mutex_;
    QObject* receiver_;
};

// Runs one guard cycle on a thread of its own, never waited for. Everything the worker uses is
// handed over by value; its result reaches `on_result` through the mailbox, on the window's
// thread.
void run_cycle_in_background(cycle_request request, cycle_seams seams,
                             std::shared_ptr<result_mailbox> mailbox,
                             std::function<void(const cycle_result&)> on_result);

// True while any worker has not yet returned; lets the process and tests know when no thread
// can still be at work.
bool cycle_running();

}  // namespace vorn
