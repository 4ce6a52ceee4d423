// A tray that comes after the tool or goes away while it runs: the panel starting after a start at
// login, or restarting. The real guard window and tray wiring, under Xvfb and a private session
// bus, with the panel played by a StatusNotifierWatcher of ours or a minimal X11 tray manager.
//
// Qt fixes the kind of its tray icon once per process, so each fixture runs in a process of its
// own (a ctest entry each, filtered): a tray icon made earlier in the process would decide it.

#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "app/tray/tray_presence.h"
#include "app/tray/guards_tray.h"
#include "support/sni_watcher.h"
#include "support/x11_tray_manager.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vorn::test {
namespace {

// One guard window in the wiring main uses, with no panel yet.
class LateTray : public ::testing::Test {
  protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            GTEST_SKIP() << "SKIPPED: needs an X display; ctest runs this under xvfb-run";
        }
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "SKIPPED: no session bus; ctest runs this under dbus-run-session";
        }
        ASSERT_TRUE(dir_.isValid());
        here_.emplace(dir_.path());
        platform_seams seams = real_platform();
        seams.message_box = [this](QWidget*, const QString& text) { boxes_ << text; };
        seams_.emplace(std::move(seams));
        windows_ = std::make_unique<guard_windows>();
        window_ = windows_->open_or_raise(dir_.path() + QStringLiteral("/a.ini"));
        ASSERT_NE(window_, nullptr);
        presence_ = std::make_unique<tray_presence>();
        tray_ = std::make_unique<guards_tray>(*windows_, *presence_);
        // Whatever the bus and the display say at start has been heard.
        QTest::qWait(300);
    }
    void TearDown() override {
        tray_.reset();
        windows_.reset();
        presence_.reset();
        seams_.reset();
        here_.reset();
    }

    void minimise() {
        window_->show_from_tray();
        ASSERT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 2000));
        window_->showMinimized();
    }
    bool hidden() const { return window_->hidden_to_tray() && !window_->isVisible(); }
    // No tray to come back from: a minimise stays a minimise, however long one waits.
    void expect_minimise_keeps_it_shown(const char* when) {
        SCOPED_TRACE(when);
        minimise();
        QTest::qWait(200);
        EXPECT_TRUE(window_->isVisible());
        EXPECT_TRUE(window_->isMinimized());
        EXPECT_FALSE(window_->hidden_to_tray());
    }
    void expect_minimise_hides(const char* when) {
        SCOPED_TRACE(when);
        // Qt registers its icon again the moment the panel's watcher is back, which can be before
        // the tool's own question to the panel is answered; the minimise counts from then.
        ASSERT_TRUE(QTest::qWaitFor([this] { return presence_->present(); }, 5000))
            << "the panel is there, but the tool never heard so";
        minimise();
        EXPECT_TRUE(QTest::qWaitFor([this] { return hidden(); }, 2000))
            << "minimised with a tray there, the window was not hidden to it";
    }
    // The panel went away: the hidden window is back, minimised.
    void expect_given_back() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return window_->isVisible(); }, 5000))
            << "the window stays hidden to a tray that is gone";
        EXPECT_FALSE(window_->hidden_to_tray());
        EXPECT_TRUE(window_->isMinimized());
    }

    QTemporaryDir dir_;
    QStringList boxes_;
    std::optional<scoped_program_directory> here_;
    std::optional<scoped_platform> seams_;
    std::unique_ptr<guard_windows> windows_;
    main_window* window_ = nullptr;
    std::unique_ptr<tray_presence> presence_;
    std::unique_ptr<guards_tray> tray_;
};

// The panel's StatusNotifierWatcher, on a connection of its own and a thread of its own, so Qt's
// blocking calls to it from this thread are answered.
class LateTraySni : public LateTray {
  protected:
    void SetUp() override {
        LateTray::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
        ASSERT_TRUE(bus_.isConnected());
        thread_.start();
        watcher_.moveToThread(&thread_);
    }
    void TearDown() override {
        if (thread_.isRunning()) {
            watcher_.withdraw(bus_);
            thread_.quit();
            thread_.wait();
            QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
        }
        LateTray::TearDown();
    }
    bool registered_more_than(qsizetype n) {
        return QTest::qWaitFor([this, n] { return watcher_.items().size() > n; }, 5000);
    }

    QDBusConnection bus_{QString()};
    QThread thread_;
    sni_watcher watcher_;
};

TEST_F(LateTraySni, PanelAfterStartGetsTheIconAndTakingItAwayGivesTheWindowBack) {
    expect_minimise_keeps_it_shown("no panel yet");

    ASSERT_TRUE(watcher_.publish(bus_));
    ASSERT_TRUE(registered_more_than(0)) << "the panel came up after the start: no icon registered";
    expect_minimise_hides("the panel came up");

    watcher_.withdraw(bus_);
    expect_given_back();
    expect_minimise_keeps_it_shown("the panel is gone");

    const qsizetype before = watcher_.items().size();
    ASSERT_TRUE(watcher_.publish(bus_));
    ASSERT_TRUE(registered_more_than(before)) << "the panel came back: the icon did not";
    expect_minimise_hides("the panel came back");
    EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(u'\n').toStdString();
}

class LateTrayX11 : public LateTray {
  protected:
    bool docked_more_than(std::size_t n) {
        return QTest::qWaitFor([this, n] { return panel_.dock_requests().size() > n; }, 5000);
    }
    x11_tray_manager panel_;
};

TEST_F(LateTrayX11, TrayManagerAfterStartDocksTheIconAndItsEndGivesTheWindowBack) {
    ASSERT_TRUE(panel_.connected());
    expect_minimise_keeps_it_shown("no tray yet");

    ASSERT_TRUE(panel_.start());
    ASSERT_TRUE(docked_more_than(0))
        << "the tray came up after the start: the icon never asked to dock";
    expect_minimise_hides("the tray came up");

    panel_.stop();
    expect_given_back();
    expect_minimise_keeps_it_shown("the tray is gone");

    const std::size_t before = panel_.dock_requests().size();
    ASSERT_TRUE(panel_.start());
    ASSERT_TRUE(docked_more_than(before)) << "the tray came back: the icon did not dock again";
    expect_minimise_hides("the tray came back");
    EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(u'\n').toStdString();
}

}  // namespace
}  // namespace vorn::test
