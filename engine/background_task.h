#pragma once

// Work kept off the window's thread: a guard cycle, a connection test, an alert send, a test
// send. Each runs on a thread of its own that owns everything it touches, and hands its result
// to its owner through a mailbox. One count covers every kind, so the process knows at its end
// whether any thread could still be at work. QtCore only: no widget or Gui header.

#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn {

// Where a worker hands its result. The owner closes it when it goes; a result that arrives
// afterwards is dropped, and so is one posted just before that the owner has not yet run.
// Results travel through a standard mutex, not inside Qt's event, so every write on one side is
// ordered before the other side reads it in a way the thread sanitizer can check too; the
// posted event only wakes the receiver, which calls take_all() from its invokable `drain`.
class result_mailbox {
  public:
    explicit result_mailbox(QObject* receiver) : receiver_(receiver) {}
    void close();
    // True once the owner has closed it: work meant for it has nobody left to go to.
    bool closed();
    // Queues `deliver` for the receiver's thread; false when the mailbox is closed.
    bool post(std::function<void()> deliver);
    // What has arrived since the last call, oldest first.
    std::deque<std::function<void()>> take_all();

  private:
    std::mutex mutex_;
    QObject* receiver_;
    std::deque<std::function<void()>> pending_;
};

// What a task does, for the counts and for what the process does with it at its end.
enum class task_kind { cycle, connection_test, alert_send, test_send };

// Starts `job` on a thread of its own. The thread owns `job` and all it captured, and destroys
// them there before the task stops counting as running; what `job` returns is posted to
// `mailbox` and runs on the receiver's thread, unless the mailbox is closed by then.
void start_background_task(task_kind kind, std::function<std::function<void()>()> job,
                           std::shared_ptr<result_mailbox> mailbox);

// The same for a job with a result: `on_result` gets it on the receiver's thread.
template <class Result>
void run_in_background(task_kind kind, std::function<Result()> job,
                       std::shared_ptr<result_mailbox> mailbox,
                       std::function<void(const Result&)> on_result) {
    start_background_task(
        kind,
        [job = std::move(job), on_result = std::move(on_result)]() -> std::function<void()> {
            return [on_result, result = job()] { on_result(result); };
        },
        std::move(mailbox));
}

// Tasks that have not yet finished: of one kind, or of every kind.
int background_tasks_running(task_kind kind);
int background_tasks_running();

// How long the end of the process waits for an alert send still on its way.
inline constexpr std::chrono::milliseconds alert_send_exit_wait{2000};

// For the end of the process, once every owner is gone. Waits up to `alert_wait` for alert sends
// still running; cycles, connection tests and test sends are not waited for. True when no task
// runs any more (every thread has ended, so static destructors may run); false when one still
// does, and the caller must end the process without running them (std::_Exit).
bool background_tasks_ended(std::chrono::milliseconds alert_wait = alert_send_exit_wait);

}  // namespace vorn
