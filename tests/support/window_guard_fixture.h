#pragma once

// The real main window driven offscreen, over the scripted SSH server and test clock of
// fake_ssh.h, installed for the test's lifetime only.

#include "engine/cycle_runner.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/event_wait.h"
#include "support/window_probe.h"
#include "support/fake_ssh.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QButtonGroup>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vorn::test {

// What the window asked the desktop for: notifications sent and files opened.
struct desktop_record {
    std::vector<notification> notes;
    std::vector<QString> opened;
    std::vector<QString> withdrawn;  // keys of the notifications withdrawn
    bool viewer_there = true;        // whether the desktop has a viewer for the files opened
    bool service_answers = true;
    // The files asked for: to write or to read, the name suggested, the kinds offered.
    struct file_asked {
        bool save = false;
        QString suggested;
        QString filter;
    };
    std::vector<file_asked> files_asked;
    QString chosen;  // the operator's answer; empty cancels
};

inline platform_seams fake_platform(const std::shared_ptr<fake_server>& server,
                                    std::vector<QString>& boxes, desktop_record& desktop) {
    platform_seams seams = real_platform();
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes.push_back(text); };
    seams.cycle = fake_seams(server);
    seams.notify = [&desktop](const notification& n, notification_done done) {
        desktop.notes.push_back(n);
        if (done) done(desktop.service_answers, desktop.service_answers ? "" : "no such service");
    };
    seams.withdraw_notification = [&desktop](const QString& key) {
        desktop.withdrawn.push_back(key);
    };
    seams.open_file = [&desktop](const QString& path) {
        desktop.opened.push_back(path);
        return desktop.viewer_there;
    };
    seams.choose_file = [&desktop](QWidget*, const QString&, bool save, const QString& suggested,
                                   const QString& filter) {
        desktop.files_asked.push_back({save, suggested, filter});
        return desktop.chosen;
    };
    return seams;
}

class window_guard_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_->clock = at(10, 0);
        window_ = std::make_unique<main_window>();
        fill_connection("10.0.0.5", "22", "root", "secret");
    }

    void TearDown() override {
        EXPECT_TRUE(wait_for_worker()) << "a guard worker was still running at the end of the test";
        window_.reset();
    }

    const window_controls& ui() { return window_->roles(); }
    const guard_snapshot& state() { return window_->guard().snapshot(); }

    void fill_connection(const QString& host, const QString& port, const QString& user,
                         const QString& password) {
        ui().host->setText(host);
        ui().port->setText(port);
        ui().user->setText(user);
        ui().password->setText(password);
    }

    QRadioButton* radio(int choice) {
        QRadioButton* radios[] = {ui().services[0], ui().services[1], ui().services[2],
                                  ui().services[3], ui().services[4]};
        return radios[choice - 1];
    }

    void uncheck_all_radios() {
        QButtonGroup* group = ui().services[0]->group();
        group->setExclusive(false);
        for (int choice = 1; choice <= 5; ++choice) radio(choice)->setChecked(false);
        group->setExclusive(true);
    }

    // Checks the radio of `choice` (1..5) and presses Start with `interval`.
    void start(int choice, const QString& interval) {
        radio(choice)->setChecked(true);
        ui().interval->setText(interval);
        ui().start->click();
    }

    // Spins the event loop, where a worker's result is applied, until no worker runs and every
    // posted result has been handled.
    bool wait_for_worker(int timeout_ms = 10000) {
        const bool done = test::wait_until([] { return !cycle_running(); }, timeout_ms);
        QCoreApplication::processEvents();
        return done;
    }

    // Moves the clock to `t` and delivers one tick of 时钟1.
    void tick_at(date_time t) {
        server_->clock = t;
        window_->refresh_countdown();
    }

    QString status() { return ui().status->text(); }

    std::vector<bool> guard_controls_enabled() {
        return {ui().start->isEnabled(),       ui().postpone->isEnabled(),
                ui().services[0]->isEnabled(), ui().services[1]->isEnabled(),
                ui().services[2]->isEnabled(), ui().services[3]->isEnabled(),
                ui().services[4]->isEnabled(), ui().interval->isEnabled()};
    }

    QTemporaryDir dir_;
    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
    std::vector<QString> boxes_;
    desktop_record desktop_;
    scoped_program_directory here_{dir_.path()};
    scoped_platform seams_{fake_platform(server_, boxes_, desktop_)};
    std::unique_ptr<main_window> window_;
};

}  // namespace vorn::test
