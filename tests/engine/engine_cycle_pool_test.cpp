// The process's cycles share a bounded number of slots: never more at once than allowed, every
// cycle runs once in the end, oldest first, and one whose owner went meanwhile never runs.

#include "engine/cycle_runner.h"
#include "support/event_wait.h"

#include <QObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn::test {
namespace {

// Holds the mailbox that cycles post their results to; drain takes every pending delivery at once
// and runs each one on the calling thread.
class receiver : public QObject {
    Q_OBJECT
  public:
    Q_INVOKABLE void drain() {
        for (const std::function<void()>& deliver : mailbox->take_all()) deliver();
    }
    std::shared_ptr<result_mailbox> mailbox = std::make_shared<result_mailbox>(this);
};

// A login that records how many are under way at once. Each waits until the test has handed over
// every cycle and `together` are under way (or no more are to come), so the pool is filled
// whenever it can be, whatever the machine's speed.
struct concurrency_probe {
    std::mutex mutex;
    std::condition_variable moved;
    int now = 0;
    int most = 0;
    int started = 0;
    int together = 1;
    int total = 0;
    bool go = false;
    std::vector<std::string> order;

    // Counts the login in, records its host so the test can check order, then waits with a
    // five-second cap until go is set and either `together` logins are under way or all `total`
    // have started; every login is refused, so each cycle ends as a failed connection.
    ssh::open_result open(const ssh::endpoint& where) {
        std::unique_lock lock(mutex);
        ++now;
        ++started;
        most = std::max(most, now);
        order.push_back(where.host);
        // Wakes the other waiting logins so they check the condition again now that the counts
        // have changed.
        moved.notify_all();
        moved.wait_for(lock, std::chrono::seconds(5),
                       [this] { return go && (now >= together || started == total); });
        --now;
        moved.notify_all();
        lock.unlock();
        ssh::open_result refused;
        refused.why = ssh::failure::refused;
        return refused;
    }
};

// Seams with a clock fixed at zero and pauses that return at once, so only the probe's waiting
// sets the timing; the lambda holds the shared probe, so each copy of the seams keeps it alive.
cycle_seams probing(const std::shared_ptr<concurrency_probe>& probe) {
    return cycle_seams{
        .now = [] { return date_time{0}; },
        .pause = [](int) {},
        .open = [probe](const ssh::endpoint& where) { return probe->open(where); },
    };
}

// The host "guard<i>" is what the probe records, so probe->order names each cycle by its index.
cycle_request request_for(int i) {
    cycle_request r;
    r.where = {"guard" + std::to_string(i), 22, "ops", "pw"};
    r.service_choice = 1;
    return r;
}

struct pool_case {
    int limit;
    int guards;
};

class CyclePool : public ::testing::TestWithParam<pool_case> {};

TEST_P(CyclePool, NeverMoreAtOnceThanItsSlotsAndEveryCycleRunsInTurn) {
    const pool_case c = GetParam();
    const scoped_cycle_slots limit(c.limit);
    auto probe = std::make_shared<concurrency_probe>();
    // Capped by the number of guards: for {8, 1} only one cycle exists, so the probe must not wait
    // for eight.
    probe->together = std::min(c.limit, c.guards);
    probe->total = c.guards;
    receiver r;
    int results = 0;
    int began_late = 0;
    int queued = 0;
    for (int i = 0; i < c.guards; ++i) {
        const bool at_once = run_cycle_in_background(
            request_for(i), probing(probe), r.mailbox,
            [&results](const cycle_result& result) {
                EXPECT_EQ(result.end, cycle_end::connection_failed);
                ++results;
            },
            [&began_late] { ++began_late; });
        // A false return means the cycle was queued instead of started; for {3, 10} seven are
        // queued, and for {8, 1} the max keeps the expected count at zero.
        if (!at_once) ++queued;
    }
    EXPECT_EQ(queued, std::max(0, c.guards - c.limit));
    {
        // go is set under the probe's mutex before the notify, so a login about to wait cannot
        // miss the change.
        std::lock_guard lock(probe->mutex);
        probe->go = true;
    }
    probe->moved.notify_all();
    ASSERT_TRUE(wait_until([&] { return results == c.guards && !cycle_running(); }, 30000));
    EXPECT_EQ(probe->most, std::min(c.limit, c.guards));
    // The late-start callback must fire exactly once for each queued cycle.
    EXPECT_EQ(began_late, queued);
    // One at a time, they run in the order they fell due.
    if (c.limit == 1) {
        std::vector<std::string> expected;
        for (int i = 0; i < c.guards; ++i) expected.push_back("guard" + std::to_string(i));
        EXPECT_EQ(probe->order, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(SlotsAndGuards, CyclePool,
                         ::testing::Values(pool_case{1, 4}, pool_case{3, 3}, pool_case{3, 10},
                                           pool_case{8, 1}, pool_case{8, 30}));

// With one slot, the gate keeps guard0's login blocked until the test releases it, so guard1 and
// guard2 both wait in the queue meanwhile.
TEST(CyclePoolOwners, AWaitingCycleOfAGoneOwnerNeverRuns) {
    const scoped_cycle_slots limit(1);
    auto probe = std::make_shared<concurrency_probe>();
    probe->total = 2;
    probe->go = true;
    auto gate = std::make_shared<std::mutex>();
    std::unique_lock held(*gate);
    cycle_seams holding = probing(probe);
    holding.open = [probe, gate](const ssh::endpoint& where) {
        std::lock_guard wait_for_test(*gate);
        return probe->open(where);
    };
    receiver stays;
    int stays_results = 0;
    bool gone_called = false;
    {
        receiver goes;
        ASSERT_TRUE(run_cycle_in_background(request_for(0), holding, stays.mailbox,
                                            [&](const cycle_result&) { ++stays_results; }));
        ASSERT_FALSE(run_cycle_in_background(
            request_for(1), holding, goes.mailbox, [&](const cycle_result&) { gone_called = true; },
            [&] { gone_called = true; }));
        // The closed mailbox and the receiver leaving scope both happen while guard1 still waits,
        // so it must be skipped and neither of its callbacks may run.
        goes.mailbox->close();
    }
    // The slot is still held, so guard2 queues too and must run right after guard0.
    ASSERT_TRUE(run_cycle_in_background(request_for(2), probing(probe), stays.mailbox,
                                        [&](const cycle_result&) { ++stays_results; }) == false);
    held.unlock();
    ASSERT_TRUE(wait_until([&] { return stays_results == 2 && !cycle_running(); }, 30000));
    EXPECT_FALSE(gone_called);
    // guard1's host is absent because its login was never opened.
    EXPECT_EQ(probe->order, (std::vector<std::string>{"guard0", "guard2"}));
}

}  // namespace
}  // namespace vorn::test

#include "engine_cycle_pool_test.moc"
