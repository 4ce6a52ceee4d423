#pragma once

// A real main window driven offscreen, with a scripted SSH library and a clock that only moves
// when told to (a pause of 1000 ms moves it one second), so guard timing runs without waiting.

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/platform.h"
#include "guard/guard_cycle.h"
#include "ssh/ssh_library.h"
#include "support/event_wait.h"
#include "ui_main_window.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

inline date_time at(int hour, int minute, int second = 0) {
    return QDateTime(QDate(2026, 12, 13), QTime(hour, minute, second), Qt::UTC).toSecsSinceEpoch();
}

// Scripted stand-in for the SSH library. Every call is logged in order.
struct fake_ssh {
    std::mutex mutex;
    std::vector<std::string> log;
    std::int32_t open_result = 7;
    // Answers to the check command, one per call; once used up, "1\n". nullopt is a null text.
    std::deque<std::optional<std::string>> check_answers;
    std::int64_t seconds_per_exec = 0;  // how far the clock moves during one command
    std::string output;                 // storage behind the returned pointer
    // Blocks ssh_open until released, to hold a cycle in flight.
    bool hold_open = false;
    std::condition_variable released;

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return log;
    }
    void release_open() {
        {
            std::lock_guard lock(mutex);
            hold_open = false;
        }
        released.notify_all();
    }
};

class guard_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        app_state& s = state();
        s.busy = false;
        s.session = 0;
        s.service_choice = 0;
        s.interval_minutes = 0;
        s.next_check = 0;
        s.service_name.clear();

        clock_ = at(10, 0);
        platform().program_directory = [this] { return dir_.path(); };
        platform().message_box = [this](const QString& text) { boxes_.push_back(text); };
        platform().now = [this] { return clock_.load(); };
        platform().pause = [this](int ms) {
            {
                std::lock_guard lock(ssh_->mutex);
                ssh_->log.push_back("pause " + std::to_string(ms));
            }
            clock_ += ms / 1000;
        };
        install_fake_ssh();
        window_ = std::make_unique<main_window>();
        fill_connection("10.0.0.5", "22", "root", "secret");
    }

    void TearDown() override {
        EXPECT_TRUE(wait_for_worker()) << "a guard worker was still running at the end of the test";
        if (state().worker_thread.joinable()) state().worker_thread.join();
        window_.reset();
        reset_ssh_api();
        reset_platform();
    }

    void install_fake_ssh() {
        std::shared_ptr<fake_ssh> ssh = ssh_;
        ssh_api().init = [](std::int32_t) { return 0; };
        ssh_api().open = [ssh](const char* host, std::int32_t port, const char* user,
                               const char* password) {
            std::unique_lock lock(ssh->mutex);
            ssh->log.push_back("open " + std::string(host) + ":" + std::to_string(port) + " " +
                               user + " " + password);
            ssh->released.wait(lock, [&] { return !ssh->hold_open; });
            return ssh->open_result;
        };
        ssh_api().channel_exec = [this, ssh](std::int32_t session, const char* command,
                                             std::int32_t* status) -> const char* {
            std::lock_guard lock(ssh->mutex);
            EXPECT_EQ(*status, 0);
            ssh->log.push_back("exec " + std::to_string(session) + " " + command);
            clock_ += ssh->seconds_per_exec;
            if (std::string(command).rfind("sudo ", 0) == 0) {
                ssh->output.clear();
                return ssh->output.c_str();
            }
            std::optional<std::string> answer = std::string("1\n");
            if (!ssh->check_answers.empty()) {
                answer = ssh->check_answers.front();
                ssh->check_answers.pop_front();
            }
            if (!answer) return nullptr;
            ssh->output = *answer;
            return ssh->output.c_str();
        };
        ssh_api().close = [ssh](std::int32_t session, const char* text) {
            std::lock_guard lock(ssh->mutex);
            EXPECT_EQ(text, nullptr);
            ssh->log.push_back("close " + std::to_string(session));
            return 0;
        };
    }

    Ui::main_window& ui() { return window_->controls(); }

    void fill_connection(const QString& host, const QString& port, const QString& user,
                         const QString& password) {
        ui().编辑框1->setText(host);
        ui().编辑框2->setText(port);
        ui().编辑框3->setText(user);
        ui().编辑框4->setText(password);
    }

    // Checks the radio of `choice` (1..5) and presses Start with `interval`.
    void start(int choice, const QString& interval) {
        QRadioButton* radios[] = {ui().单选框3, ui().单选框4, ui().单选框5, ui().单选框6,
                                  ui().单选框7};
        radios[choice - 1]->setChecked(true);
        ui().编辑框6->setText(interval);
        ui().按钮2->click();
    }

    // Spins the event loop (the worker's control accesses run there) until the worker is done.
    static bool wait_for_worker(int timeout_ms = 10000) {
        return wait_until([] { return !guard_worker_running(); }, timeout_ms);
    }

    static bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
        return test::wait_until(done, timeout_ms);
    }

    // Moves the clock to `t` and delivers one tick of 时钟1.
    void tick_at(date_time t) {
        clock_ = t;
        refresh_countdown();
    }

    QString status() { return ui().标签6->text(); }

    std::vector<bool> guard_controls_enabled() {
        return {ui().按钮2->isEnabled(),  ui().按钮3->isEnabled(),  ui().单选框3->isEnabled(),
                ui().单选框4->isEnabled(), ui().单选框5->isEnabled(), ui().单选框6->isEnabled(),
                ui().单选框7->isEnabled(), ui().编辑框6->isEnabled()};
    }

    QTemporaryDir dir_;
    std::atomic<date_time> clock_{0};
    std::shared_ptr<fake_ssh> ssh_ = std::make_shared<fake_ssh>();
    std::vector<QString> boxes_;
    std::unique_ptr<main_window> window_;
};

}  // namespace vorn::testing
