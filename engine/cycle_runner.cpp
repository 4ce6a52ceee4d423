#include "engine/cycle_runner.h"

#include <utility>

namespace vorn {

void run_cycle_in_background(cycle_request request, cycle_seams seams,
                             std::shared_ptr<result_mailbox> mailbox,
                             std::function<void(const cycle_result&)> on_result) {
    run_in_background<cycle_result>(
        task_kind::cycle,
        [request = std::move(request), seams = std::move(seams)] {
            return guard_worker(request, seams);
        },
        std::move(mailbox), std::move(on_result));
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
               background_tasks_running(task_kind::connection_test) >
           0;
}

}  // namespace vorn
