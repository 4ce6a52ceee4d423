#pragma once

// The real window against a real sandbox server: the real platform and SSH layer, message boxes
// and desktop notifications recorded, a conf.ini directory (so a log) of the test's own, and the
// real clock moved forward by the test so that a check falls due in a second instead of minutes.

#include "engine/cycle_runner.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/window_probe.h"
#include "support/elapsed.h"
#include "support/event_wait.h"
#include "support/sandbox_details.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

class sandbox_window_fixture : public ::testing::Test {
  protected:
    void TearDown() override { close_window(); }

    // Opens the window with its connection fields set to `server`; `adjust` may change the seams
    // (a clock or pauses of the test's own) before they are installed.
    void open_window(const sandbox_details& server,
                     const std::function<void(platform_seams&)>& adjust = {}) {
        platform_seams seams = real_platform();
        seams.message_box = [this](QWidget*, const QString& text) { boxes_.push_back(text); };
        seams.cycle.now = [this] { return now(); };
        // Recorded, so no D-Bus connection of the desktop's opens a descriptor mid-test.
        seams.notify = [this](const notification& n, notification_done done) {
            notes_.push_back(n);
            if (done) done(true, QString());
        };
        seams.open_file = [](const QString&) { return true; };
        if (adjust) adjust(seams);
        seams_.emplace(std::move(seams));
        here_.emplace(settings_dir_.path());
        window_ = std::make_unique<main_window>();
        const window_controls& c = window_->roles();
        c.host->setText(QString::fromStdString(server.host));
        c.port->setText(QString::number(server.port));
        c.user->setText(QString::fromStdString(server.user));
        c.password->setText(QString::fromStdString(server.password));
    }

    // Waits for a running cycle to end, closes the window (its last line, "exited", goes into the
    // log too) and takes the seams back; the path of the log the window wrote, empty without one.
    std::string close_window() {
        std::string log_path;
        if (window_) {
            EXPECT_TRUE(wait_until([] { return !cycle_running(); }, 60000));
            log_path = window_->guard().log_path().toStdString();
            window_.reset();
        }
        seams_.reset();
        here_.reset();
        return log_path;
    }

    // The cycle's clock: the real one, moved forward by skipped_.
    virtual date_time now() const { return local_now() + skipped_.load(); }

    // Nginx, every minute, Start.
    void arm_nginx_every_minute() {
        const window_controls& c = window_->roles();
        c.services[1]->setChecked(true);
        c.interval->setText("1");
        c.start->click();
        ASSERT_TRUE(boxes_.empty());
        ASSERT_TRUE(countdown_timer(*window_).isActive());
    }

    // Brings the next check `seconds` near and waits until the countdown starts the cycle.
    void start_cycle_soon(int seconds = 1) {
        skipped_ += window_->guard().snapshot().next_check - now() - seconds;
        ASSERT_TRUE(wait_until([this] { return window_->guard().snapshot().busy; }, 10000))
            << "the countdown never started a cycle";
    }

    // Waits for the cycle to end; the seconds it took, or nothing when it did not end in
    // `limit_ms`.
    std::optional<double> wait_cycle_end(int limit_ms) {
        const auto start = std::chrono::steady_clock::now();
        if (!wait_until([this] { return !window_->guard().snapshot().busy; }, limit_ms)) return std::nullopt;
        return seconds_since(start);
    }

    // After a cycle: counting down a whole minute again, the guard's controls unlocked.
    void expect_counting_and_unlocked() {
        const window_controls& c = window_->roles();
        EXPECT_FALSE(window_->guard().snapshot().busy);
        EXPECT_TRUE(countdown_timer(*window_).isActive()) << "the countdown does not run";
        for (QWidget* w :
             {static_cast<QWidget*>(c.start), static_cast<QWidget*>(c.postpone),
              static_cast<QWidget*>(c.services[0]), static_cast<QWidget*>(c.services[1]),
              static_cast<QWidget*>(c.services[4]), static_cast<QWidget*>(c.interval)}) {
            EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString() << " stays locked";
        }
        const std::int64_t left = window_->guard().snapshot().next_check - now();
        EXPECT_GT(left, 50);
        EXPECT_LE(left, 60);
        EXPECT_TRUE(c.status->text().startsWith(QStringLiteral("下一次检查：0天0时")))
            << c.status->text().toStdString();
    }

    std::atomic<date_time> skipped_{0};
    QTemporaryDir settings_dir_;
    std::optional<scoped_platform> seams_;
    std::optional<scoped_program_directory> here_;
    std::vector<QString> boxes_;
    std::vector<notification> notes_;
    std::unique_ptr<main_window> window_;
};

}  // namespace vorn::test
