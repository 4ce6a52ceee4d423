#include "app/command_line.h"
#include "app/cycle_runner.h"
#include "app/main_window.h"
#include "app/process_privacy.h"
#include "app/settings_location.h"
#include "app/shutdown_signals.h"
#include "app/tray_icon.h"
#include "app/window_tray.h"

#include <QApplication>
#include <QPointer>
#include <QSessionManager>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>
#include <optional>

int main(int argc, char** argv) {
    // Before anything can hold the password.
    vorn::keep_memory_private();
    // --version and --help answer without a display, so they come first.
    const vorn::command_line_outcome outcome =
        vorn::parse_command_line(vorn::arguments_of(argc, argv));
    if (outcome.what == vorn::command_line_outcome::action::exit) {
        std::fputs(outcome.out.c_str(), stdout);
        std::fputs(outcome.err.c_str(), stderr);
        return outcome.exit_status;
    }
    if (!outcome.platform_named && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs(
            "vorn-guard: no display found; run it on a desktop, or under Xvfb with "
            "`xvfb-run -a ./vorn-guard`\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);
    // Relative to where the program was started, as a shell user expects.
    std::optional<vorn::scoped_settings_path> config;
    if (!outcome.config_file.empty()) {
        config.emplace(QString::fromLocal8Bit(outcome.config_file.c_str()));
    }
    // Ties the window to the installed desktop entry (Wayland app id, taskbar grouping).
    QGuiApplication::setDesktopFileName(QStringLiteral(VORN_APP_ID));
    vorn::use_compact_default_font();

    // A stop request from outside (kill, Ctrl+C, a closed terminal, the session ending) closes
    // the window the normal way, so the settings and the password are saved on the way out.
    // The handlers go in before the window exists: its start-up may wait on the keyring in a
    // nested event loop, and a request that arrives then is kept until the window is shown.
    // A hidden window is already closing, and is left alone, unless it only waits in the tray.
    QPointer<vorn::main_window> window;
    bool stop_requested = false;
    const auto close_window = [&window, &stop_requested] {
        if (!window) {
            stop_requested = true;
        } else if (window->isVisible() || window->hidden_to_tray()) {
            window->close();
        }
    };
    vorn::shutdown_signals stop_signals([&close_window](int) { close_window(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [&close_window](QSessionManager&) { close_window(); });

    window = new vorn::main_window;
    window->setAttribute(Qt::WA_DeleteOnClose);
    // With a tray, a window hidden there is no reason to end the program; the last window closed
    // is, as without one.
    std::optional<vorn::tray_icon> tray;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray.emplace();
        vorn::put_in_tray(*tray, *window);
        QApplication::setQuitOnLastWindowClosed(false);
        QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);
        tray->show();
    }
    window->show();
    // Closed from inside the loop: a close before it starts would not end the loop.
    if (stop_requested) QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
    QApplication::exec();
    delete window;  // runs shut_down if the deferred delete has not happened yet
    // A guard cycle may still be running on its own thread; the process ends now without
    // waiting for it, and without running destructors that thread could still reach.
    if (vorn::cycle_running()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
