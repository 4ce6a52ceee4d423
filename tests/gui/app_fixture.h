#pragma once

#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings.h"
#include "engine/settings_location.h"
#include "app_conf_ini_fixture.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace vorn::test {

// Points conf.ini at a fresh temporary directory and opens and closes the real window there.
class window_fixture : public conf_ini_fixture {
  protected:
    void SetUp() override {
        conf_ini_fixture::SetUp();
        if (HasFatalFailure()) return;
        const QString path = dir_.path();
        here_.emplace(path);
        platform_seams seams = real_platform();
        // A stray click on a command button must fail a check, not block on a modal box.
        seams.message_box = [this](QWidget*, const QString& text) { boxes_ << text; };
        seams_.emplace(std::move(seams));
    }
    void TearDown() override {
        window_.reset();
        seams_.reset();
        here_.reset();
    }

    main_window& open() {
        window_ = std::make_unique<main_window>();
        return *window_;
    }
    // Closing the window runs shut_down, as the close button does.
    void close() {
        if (window_) window_->close();
        window_.reset();
    }

    // The program's own ending: the window closes, the application's loop ends, and only then is
    // the window destroyed, with no loop of the application running. `fill` types into the
    // fields first. Fails instead of hanging should the loop never end.
    void close_as_the_program_does(const std::function<void(const window_controls&)>& fill) {
        QPointer<main_window> w = new main_window;
        w->setAttribute(Qt::WA_DeleteOnClose);
        fill(w->roles());
        w->show();
        QTimer::singleShot(0, w, &QWidget::close);
        QTimer::singleShot(20000, qApp, [] { QApplication::exit(1); });
        ASSERT_EQ(QApplication::exec(), 0) << "closing the window did not end the loop";
        delete w;
    }
    const window_controls& ui() { return window_->roles(); }

    QStringList boxes_;
    std::unique_ptr<main_window> window_;
    std::optional<scoped_program_directory> here_;
    std::optional<scoped_platform> seams_;
};

}  // namespace vorn::test
