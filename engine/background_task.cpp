#include "engine/background_task.h"

#include <QMetaObject>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace vorn {

void result_mailbox::close() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
    // A result already waiting goes too: the window's own closing can run the event loop (the
    // keyring wait), which would otherwise hand it to a window that is being destroyed.
    pending_.clear();
}

bool result_mailbox::closed() {
    std::lock_guard lock(mutex_);
    return receiver_ == nullptr;
}

bool result_mailbox::post(std::function<void()> deliver) {
    // Held while posting, so the receiver cannot be destroyed between the check and the post.
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) return false;
    pending_.push_back(std::move(deliver));
    return QMetaObject::invokeMethod(receiver_, "drain", Qt::QueuedConnection);
}

std::deque<std::function<void()>> result_mailbox::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
}

namespace {

constexpr std::size_t kinds = 4;

// Every task's thread, kept until joined: a task counts as finished once its job and all it held
// are gone, and its thread is joined at the next start or at the end of the process, so nothing
// of it is left running when static destructors do.
struct task_registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<int, kinds> running{};
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
};

// Never destroyed: a task left running at the end of the process may still finish into it.
task_registry& registry() {
    static auto* const r = new task_registry;
    return *r;
}

// The threads of finished tasks, taken out to be joined without the lock.
std::vector<std::thread> take_finished(task_registry& r) {
    std::vector<std::thread> done;
    for (const std::uint64_t id : std::exchange(r.finished, {})) {
        const auto found = r.threads.find(id);
        if (found == r.threads.end()) continue;
        done.push_back(std::move(found->second));
        r.threads.erase(found);
    }
    return done;
}

void join_all(std::vector<std::thread> threads) {
    for (std::thread& t : threads) t.join();
}

// Joins, when static destructors run, the threads of tasks that have finished by then (the last
// tasks of a process that ended normally); one still at work is left alone.
struct finished_joiner {
    ~finished_joiner() {
        task_registry& r = registry();
        std::unique_lock lock(r.mutex);
        std::vector<std::thread> done = take_finished(r);
        lock.unlock();
        join_all(std::move(done));
    }
};

struct task {
    std::function<std::function<void()>()> job;
    std::shared_ptr<result_mailbox> mailbox;
};

}  // namespace

void start_background_task(task_kind kind, std::function<std::function<void()>()> job,
                           std::shared_ptr<result_mailbox> mailbox) {
    static const finished_joiner joiner;
    task_registry& r = registry();
    std::vector<std::thread> done;
    auto work = std::make_unique<task>(task{std::move(job), std::move(mailbox)});
    {
        std::lock_guard lock(r.mutex);
        done = take_finished(r);
        const std::uint64_t id = r.next_id++;
        const auto slot = static_cast<std::size_t>(kind);
        // Held until the thread is in the map and counted, so it cannot finish before either.
        r.threads.emplace(id, std::thread([&r, id, slot, work = std::move(work)]() mutable {
                              {
                                  // Everything of the task, the password included, is gone before
                                  // it stops counting: a result the mailbox refuses is dropped
                                  // here, on this thread.
                                  const std::unique_ptr<task> mine = std::move(work);
                                  mine->mailbox->post(mine->job());
                              }
                              std::lock_guard done_lock(r.mutex);
                              --r.running[slot];
                              r.finished.push_back(id);
                              r.changed.notify_all();
                          }));
        ++r.running[slot];
    }
    join_all(std::move(done));
}

int background_tasks_running(task_kind kind) {
    task_registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.running[static_cast<std::size_t>(kind)];
}

int background_tasks_running() {
    task_registry& r = registry();
    std::lock_guard lock(r.mutex);
    int all = 0;
    for (const int n : r.running) all += n;
    return all;
}

bool background_tasks_ended(std::chrono::milliseconds alert_wait) {
    task_registry& r = registry();
    std::unique_lock lock(r.mutex);
    // An alert send is waited for a little: one whose answer comes meanwhile is recorded as sent
    // and not sent again at the next start, and its transfer has its own time-outs. A cycle's or
    // a test's answer has nobody left to go to, and the server finishes a restart on its own, so
    // those are not waited for.
    r.changed.wait_for(lock, alert_wait, [&r] {
        return r.running[static_cast<std::size_t>(task_kind::alert_send)] == 0;
    });
    for (const int n : r.running) {
        if (n > 0) return false;
    }
    std::vector<std::thread> done = take_finished(r);
    lock.unlock();
    join_all(std::move(done));
    return true;
}

}  // namespace vorn
