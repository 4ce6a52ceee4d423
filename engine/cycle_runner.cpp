#include "engine/cycle_runner.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorn {
namespace {

struct waiting_cycle {
    std::function<std::function<void()>()> job;
    std::shared_ptr<result_mailbox> mailbox;
    std::function<void()> on_start;
};

struct cycle_pool {
    std::mutex mutex;
    int limit = default_cycle_slots;
    int running = 0;
    std::deque<waiting_cycle> waiting;
};

// Never destroyed: a cycle left running at the end of the process may still finish into it.
cycle_pool& pool() {
    static auto* const p = new cycle_pool;
    return *p;
}

void launch(waiting_cycle cycle);

// Called by a cycle whose work is done: its slot goes to the oldest waiting cycle whose owner is
// still there, or is given back. Cycles nobody waits for any more are dropped here, outside the
// lock (they hold a password).
void pass_slot_on() {
    cycle_pool& p = pool();
    std::vector<waiting_cycle> dropped;
    std::optional<waiting_cycle> next;
    {
        std::lock_guard lock(p.mutex);
        while (!p.waiting.empty()) {
            waiting_cycle first = std::move(p.waiting.front());
            p.waiting.pop_front();
            if (first.mailbox->closed()) {
                dropped.push_back(std::move(first));
            } else if (p.running > p.limit) {
                // The limit was lowered meanwhile: this slot is not given on.
                p.waiting.push_front(std::move(first));
                break;
            } else {
                next = std::move(first);
                break;
            }
        }
        if (!next) --p.running;
    }
    dropped.clear();
    if (next) launch(std::move(*next));
}

void launch(waiting_cycle cycle) {
    std::shared_ptr<result_mailbox> mailbox = cycle.mailbox;
    start_background_task(
        task_kind::cycle,
        [job = std::move(cycle.job), mailbox = std::move(cycle.mailbox),
         on_start = std::move(cycle.on_start)]() -> std::function<void()> {
            if (on_start) mailbox->post(on_start);
            std::function<void()> deliver = job();
            pass_slot_on();
            return deliver;
        },
        std::move(mailbox));
}

// Starts waiting cycles while slots are free (after the limit was raised).
void fill_free_slots() {
    cycle_pool& p = pool();
    std::vector<waiting_cycle> to_start;
    {
        std::lock_guard lock(p.mutex);
        while (p.running < p.limit && !p.waiting.empty()) {
            to_start.push_back(std::move(p.waiting.front()));
            p.waiting.pop_front();
            ++p.running;
        }
    }
    for (waiting_cycle& c : to_start) launch(std::move(c));
}

}  // namespace

int cycle_slots() {
    std::lock_guard lock(pool().mutex);
    return pool().limit;
}

int cycles_waiting() {
    std::lock_guard lock(pool().mutex);
    return static_cast<int>(pool().waiting.size());
}

scoped_cycle_slots::scoped_cycle_slots(int allowed) {
    {
        std::lock_guard lock(pool().mutex);
        previous_ = std::exchange(pool().limit, std::max(1, allowed));
    }
    fill_free_slots();
}

scoped_cycle_slots::~scoped_cycle_slots() {
    {
        std::lock_guard lock(pool().mutex);
        pool().limit = previous_;
    }
    fill_free_slots();
}

bool run_cycle_in_background(cycle_request request, cycle_seams seams,
                             std::shared_ptr<result_mailbox> mailbox,
                             std::function<void(const cycle_result&)> on_result,
                             std::function<void()> on_start) {
    waiting_cycle cycle{[request = std::move(request), seams = std::move(seams),
                         on_result = std::move(on_result)]() -> std::function<void()> {
                            return [on_result, result = guard_worker(request, seams)] {
                                on_result(result);
                            };
                        },
                        std::move(mailbox), std::move(on_start)};
    cycle_pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        if (p.running >= p.limit) {
            p.waiting.push_back(std::move(cycle));
            return false;
        }
        ++p.running;
    }
    // Started at once: the caller knows, nothing needs saying when it begins.
    cycle.on_start = nullptr;
    launch(std::move(cycle));
    return true;
}

void test_connection_in_background(ssh::endpoint where, cycle_seams seams,
                                   std::shared_ptr<result_mailbox> mailbox,
                                   std::function<void(const connection_answer&)> on_answer) {
    run_in_background<connection_answer>(
        task_kind::connection_test,
        [where = std::move(where), seams = std::move(seams)] {
            ssh::open_result result = seams.open(where);
            connection_answer answer{
                static_cast<bool>(result.opened), {}, std::move(result.notice)};
            if (!answer.opened) answer.reason = failure_reason(result.why, result.detail);
            // Logged out here, before the answer leaves.
            result.opened.reset();
            return answer;
        },
        std::move(mailbox), std::move(on_answer));
}

bool cycle_running() {
    return background_tasks_running(task_kind::cycle) +
               background_tasks_running(task_kind::connection_test) + cycles_waiting() >
           0;
}

}  // namespace vorn
