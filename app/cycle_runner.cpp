#include "app/cycle_runner.h"

#include <QMetaObject>

#include <atomic>
#include <thread>
#include <utility>

namespace vorn {
namespace {
std::atomic<int> workers_running{0};
}  // namespace

void result_mailbox::close() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
    // A result already waiting goes too: the window's own closing can run the event loop (the
    // keyring wait), which would otherwise hand it to a window that is being destroyed.
    pending_.clear();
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
struct cycle_job {
    cycle_request request;
    cycle_seams seams;
    std::shared_ptr<result_mailbox> mailbox;
    std::function<void(const cycle_result&)> on_result;
};
}  // namespace

void run_cycle_in_background(cycle_request request, cycle_seams seams,
                             std::shared_ptr<result_mailbox> mailbox,
                             std::function<void(const cycle_result&)> on_result) {
    auto job = std::make_unique<cycle_job>(
        cycle_job{std::move(request), std::move(seams), std::move(mailbox), std::move(on_result)});
    ++workers_running;
    std::thread([job = std::move(job)]() mutable {
        {
            // Everything of the job, the password included, is gone before the count drops.
            const std::unique_ptr<cycle_job> mine = std::move(job);
            const cycle_result result = guard_worker(mine->request, mine->seams);
            mine->mailbox->post(
                [on_result = std::move(mine->on_result), result] { on_result(result); });
        }
        --workers_running;
    }).detach();
}

namespace {
struct connection_job {
    ssh::endpoint where;
    cycle_seams seams;
    std::shared_ptr<result_mailbox> mailbox;
    std::function<void(const connection_answer&)> on_answer;
};
}  // namespace

void test_connection_in_background(ssh::endpoint where, cycle_seams seams,
                                   std::shared_ptr<result_mailbox> mailbox,
                                   std::function<void(const connection_answer&)> on_answer) {
    auto job = std::make_unique<connection_job>(connection_job{
        std::move(where), std::move(seams), std::move(mailbox), std::move(on_answer)});
    ++workers_running;
    std::thread([job = std::move(job)]() mutable {
        {
            // As with a cycle: the password and the session are gone before the count drops.
            const std::unique_ptr<connection_job> mine = std::move(job);
            ssh::open_result result = mine->seams.open(mine->where);
            connection_answer answer{static_cast<bool>(result.opened), std::move(result.notice)};
            result.opened.reset();
            mine->mailbox->post([on_answer = std::move(mine->on_answer),
                                 answer = std::move(answer)] { on_answer(answer); });
        }
        --workers_running;
    }).detach();
}

bool cycle_running() { return workers_running.load() > 0; }

}  // namespace vorn
