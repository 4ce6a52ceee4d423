// The background task on its own: what its thread owns goes with it, its result reaches only an
// open mailbox, and the end of the process waits for alert sends alone, and only so long.

#include "engine/background_task.h"
#include "support/event_wait.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vorn::test {
namespace {

class counting_receiver : public QObject {
    Q_OBJECT
  public:
    Q_INVOKABLE void drain() {
        for (const std::function<void()>& deliver : mailbox->take_all()) deliver();
    }
    std::shared_ptr<result_mailbox> mailbox = std::make_shared<result_mailbox>(this);
};

// Something a job holds whose end takes a while, and says where and whether it came.
struct slow_goodbye {
    std::atomic<bool>& gone;
    std::atomic<bool>& on_main_thread;
    ~slow_goodbye() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        on_main_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
        gone = true;
    }
};

// A job that holds until the test lets it go.
struct gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
};

bool none_running() {
    return test::wait_until([] { return background_tasks_running() == 0; }, 20000);
}

TEST(BackgroundTask, WhatTheJobHeldIsGoneBeforeItStopsCountingAndOnlyAnOpenMailboxDelivers) {
    ASSERT_TRUE(none_running());
    const struct {
        const char* what;
        bool close_first;
        int deliveries;
    } rows[] = {{"mailbox open", false, 1}, {"mailbox closed before the result", true, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        counting_receiver receiver;
        if (r.close_first) receiver.mailbox->close();
        std::atomic<bool> gone{false};
        std::atomic<bool> gone_on_main_thread{false};
        int delivered = 0;
        bool delivered_on_receiver_thread = false;
        auto held = std::make_shared<slow_goodbye>(slow_goodbye{gone, gone_on_main_thread});
        run_in_background<int>(
            task_kind::test_send, [held = std::move(held)] { return 42; }, receiver.mailbox,
            [&](const int& result) {
                delivered += result == 42 ? 1 : 0;
                delivered_on_receiver_thread = QThread::currentThread() == receiver.thread();
            });
        EXPECT_EQ(background_tasks_running(task_kind::test_send), 1);
        // Without the event loop, so the result stays posted until the count is read.
        for (int i = 0; i < 10000 && background_tasks_running() > 0; ++i) QThread::msleep(1);
        ASSERT_EQ(background_tasks_running(), 0);
        EXPECT_TRUE(gone) << "the task stopped counting while what its job held was still there";
        EXPECT_FALSE(gone_on_main_thread);
        EXPECT_EQ(delivered, 0) << "delivered before the receiver's event loop ran";
        QCoreApplication::processEvents();
        EXPECT_EQ(delivered, r.deliveries);
        if (r.deliveries > 0) {
            EXPECT_TRUE(delivered_on_receiver_thread);
        }
    }
}

TEST(BackgroundTask, TheEndOfTheProcessWaitsForAlertSendsAloneAndOnlySoLong) {
    ASSERT_TRUE(none_running());
    constexpr std::chrono::milliseconds wait{1000};
    const struct {
        const char* what;
        std::optional<task_kind> kind;  // none: nothing runs
        int finishes_after_ms;          // -1: only once the test lets it go
        bool ended;
        bool waited;  // at least the whole wait, rather than well under half of it
    } rows[] = {
        {"nothing runs", std::nullopt, 0, true, false},
        {"a cycle at work", task_kind::cycle, -1, false, false},
        {"a connection test at work", task_kind::connection_test, -1, false, false},
        {"a test send at work", task_kind::test_send, -1, false, false},
        {"an alert send that ends within the wait", task_kind::alert_send, 200, true, false},
        {"an alert send that outlasts the wait", task_kind::alert_send, -1, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto held = std::make_shared<gate>();
        if (r.kind) {
            start_background_task(
                *r.kind,
                [held, ms = r.finishes_after_ms]() -> std::function<void()> {
                    if (ms < 0) {
                        held->pass();
                    } else {
                        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    }
                    return [] {};
                },
                // No receiver: the result has nowhere to go.
                std::make_shared<result_mailbox>(nullptr));
        }
        QElapsedTimer t;
        t.start();
        const bool ended = background_tasks_ended(wait);
        const auto took = std::chrono::milliseconds(t.elapsed());
        EXPECT_EQ(ended, r.ended);
        if (r.waited) {
            EXPECT_GE(took, wait);
        } else {
            EXPECT_LT(took, wait / 2);
        }
        if (r.kind && r.finishes_after_ms > 0) {
            EXPECT_GE(took, std::chrono::milliseconds(r.finishes_after_ms));
        }
        if (ended) {
            EXPECT_EQ(background_tasks_running(), 0);
        }
        held->let_go();
        ASSERT_TRUE(none_running());
    }
}

}  // namespace
}  // namespace vorn::test

#include "app_background_task_test.moc"
