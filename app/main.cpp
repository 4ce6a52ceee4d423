#include "engine/background_task.h"
#include "engine/history_recorder.h"
#include "engine/metrics_feed.h"
#include "app/process/command_line.h"
#include "app/window/guard_windows.h"
#include "app/process/guard_link.h"
#include "app/process/instance_handover.h"
#include "app/window/main_window.h"
#include "app/process/process_privacy.h"
#include "engine/settings.h"
#include "engine/guard_registry.h"
#include "engine/guard_status.h"
#include "engine/guard_seams.h"
#include "engine/restart_settings.h"
#include "engine/settings_location.h"
#include "app/process/shutdown_signals.h"
#include "app/tray/tray_presence.h"
#include "app/tray/guards_tray.h"
#include "app/desktop/platform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSessionManager>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

void say(const QString& text) {
    std::fputs(("vorn-guard: " + text + u'\n').toLocal8Bit().constData(), stderr);
}

// How a start ends once the running process has answered it: at once, with this status, when
// the file was handed over or refused; nothing when this start goes on (or, without a display,
// gives up for want of one).
std::optional<int> handover_exit_status(const vorn::handover_claim& claim) {
    switch (claim.what) {
        case vorn::handover_claim::outcome::handed_over:
            return 0;
        case vorn::handover_claim::outcome::engine_runs:
            say(claim.why);
            return 0;
        case vorn::handover_claim::outcome::refused:
        case vorn::handover_claim::outcome::no_answer:
            say(claim.why);
            return 1;
        case vorn::handover_claim::outcome::listening:
        case vorn::handover_claim::outcome::unavailable:
        case vorn::handover_claim::outcome::nobody:
            break;
    }
    return std::nullopt;
}

int hand_over_without_display(int argc, char** argv, QString settings_file) {
    // The default file's place is found through the application object, which needs no display.
    QCoreApplication app(argc, argv);
    if (settings_file.isEmpty()) settings_file = vorn::settings_path();
    // It only looks: where the place is not there yet nobody listens, and it makes nothing it
    // would leave behind.
    QString why;
    const QString place = vorn::handover_directory(&why, false);
    vorn::handover_claim claim;
    if (!place.isEmpty()) claim = vorn::hand_over_only(place, settings_file);
    if (const std::optional<int> status = handover_exit_status(claim)) return *status;
    std::fputs(
        "vorn-guard: no display found; run it on a desktop, or under Xvfb with "
        "`xvfb-run -a ./vorn-guard`\n",
        stderr);
    return 1;
}

// --headless and --status are the engine's: it runs in this process's place, so a process that
// guards without a desktop never has the widget library loaded.
int run_engine(char** argv) {
    QByteArray self(4096, '\0');
    const ssize_t size = ::readlink("/proc/self/exe", self.data(), size_t(self.size()));
    QList<QByteArray> places;
    if (size > 0 && size < self.size()) {
        self.truncate(size);
        const QByteArray dir = self.left(self.lastIndexOf('/') + 1);
        // Beside it in a build tree; where it was installed, also under another prefix.
        places << dir + "vorn-guard-engine"
               << dir + "../" VORN_ENGINE_INSTALL_SUBDIR "/vorn-guard-engine";
    }
    places << VORN_ENGINE_INSTALL_DIR "/vorn-guard-engine";
    QByteArray program = places.back();
    for (const QByteArray& place : places) {
        if (::access(place.constData(), X_OK) == 0) {
            program = place;
            break;
        }
    }
    ::execv(program.constData(), argv);
    say(QStringLiteral("cannot run %1: %2")
            .arg(QFile::decodeName(program), QString::fromLocal8Bit(std::strerror(errno))));
    return 1;
}

// --maintenance: told to the running program, which applies it to the guard of the file (or
// writes it into the file when that guard is not open); without one it is written into the file,
// where the guard finds it when it starts. Needs no display.
int put_in_maintenance(int argc, char** argv, const vorn::command_line_outcome& outcome) {
    QCoreApplication app(argc, argv);
    const QString given = QFile::decodeName(QByteArray::fromStdString(*outcome.maintenance_file));
    const QString file = QDir::cleanPath(QDir::current().absoluteFilePath(given));
    if (const QString refusal = vorn::settings_file_refusal(file); !refusal.isEmpty()) {
        say(refusal);
        return 1;
    }
    const int minutes = outcome.maintenance_minutes;
    const vorn::date_time now = vorn::local_now();
    const std::string what = minutes == 0 ? std::string("maintenance ended")
                                          : "in maintenance until " +
                                                vorn::format_date_time(now + minutes * 60LL) +
                                                " (this desktop's local time)";
    QString why;
    const QString place = vorn::handover_directory(&why, false);
    vorn::handover_claim claim;
    if (!place.isEmpty()) claim = vorn::hand_over_maintenance(place, file, minutes);
    switch (claim.what) {
        case vorn::handover_claim::outcome::handed_over:
            std::printf("vorn-guard: %s: %s, told to the running vorn-guard\n",
                        file.toLocal8Bit().constData(), what.c_str());
            return 0;
        case vorn::handover_claim::outcome::refused:
        case vorn::handover_claim::outcome::no_answer:
        case vorn::handover_claim::outcome::engine_runs:
            say(claim.why);
            return 1;
        case vorn::handover_claim::outcome::listening:
        case vorn::handover_claim::outcome::unavailable:
        case vorn::handover_claim::outcome::nobody:
            break;
    }
    if (const QString problem = vorn::keep_one_off_maintenance(file, now, minutes);
        !problem.isEmpty()) {
        say(problem);
        return 1;
    }
    std::printf("vorn-guard: %s: %s, written into the file (no vorn-guard runs)\n",
                file.toLocal8Bit().constData(), what.c_str());
    return 0;
}

}  // namespace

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
    if (outcome.headless || outcome.status || outcome.export_prometheus) {
        const int failed = run_engine(argv);
        return outcome.status ? 3 : failed;
    }
    if (outcome.maintenance_file) return put_in_maintenance(argc, argv, outcome);
    // A file that cannot serve is said at once, before any window could come up empty.
    QString settings_file;
    if (outcome.config_file) {
        const QString given = QFile::decodeName(QByteArray::fromStdString(*outcome.config_file));
        settings_file = QDir::cleanPath(QDir::current().absoluteFilePath(given));
        const QString refusal = vorn::settings_file_refusal(settings_file);
        if (!refusal.isEmpty()) {
            say(refusal);
            return 1;
        }
    }
    if (!outcome.platform_named && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // A start from a terminal without a display (over ssh, say) can still hand its file to
        // the guards running on the desktop; it could show no window, so it never holds them.
        return hand_over_without_display(argc, argv, settings_file);
    }
    QApplication app(argc, argv);
    // Ties the window to the installed desktop entry (Wayland app id, taskbar grouping).
    QGuiApplication::setDesktopFileName(QStringLiteral(VORN_APP_ID));
    vorn::use_compact_default_font();
    if (settings_file.isEmpty()) settings_file = vorn::settings_path();

    // The guards of this user live in one process: a start while it runs hands the file over.
    QString why;
    const QString place = vorn::handover_directory(&why);
    vorn::handover_claim claim;
    if (place.isEmpty()) {
        claim.why = why;
    } else {
        claim = vorn::claim_or_hand_over(place, settings_file);
    }
    // The service runs this user's guards: the windows and the tray here are views of them, and
    // every cycle stays there.
    vorn::link_client service;
    if (claim.what == vorn::handover_claim::outcome::engine_runs) {
        QString attach_why;
        if (!service.attach(place, &attach_why)) {
            // Never a cycle of its own beside the service's.
            vorn::platform().message_box(
                nullptr, claim.why + QStringLiteral("（无法连接后台服务以显示窗口：") + attach_why +
                             QStringLiteral("）"));
            return 0;
        }
        say("the guards run in the background service; the windows show them");
    } else if (const std::optional<int> status = handover_exit_status(claim)) {
        return *status;
    }
    if (claim.what == vorn::handover_claim::outcome::unavailable) {
        // Still a guard, just one process of its own.
        say("runs on its own, as no other start can reach it: " + claim.why);
    }

    // The program ends with its last guard, not with its last visible window: a window hidden
    // to the tray still guards.
    vorn::guard_windows windows;
    if (service.connected()) windows.view_guards_of(service);
    // Once it is closing down it stops listening: a start meanwhile waits for the lock this
    // process holds until it ends, and then listens itself, rather than being turned away.
    const auto stop_listening = [&claim] {
        if (claim.server) claim.server->close();
    };
    QObject::connect(&windows, &vorn::guard_windows::last_window_closed, &app, [&stop_listening] {
        stop_listening();
        QCoreApplication::quit();
    });
    if (claim.server) {
        claim.server->set_handler([&windows](const QString& file) {
            if (!file.isEmpty()) {
                const QString refusal = vorn::settings_file_refusal(file);
                if (!refusal.isEmpty()) return refusal;
            }
            return windows.open_or_raise(file) != nullptr
                       ? QString()
                       : QStringLiteral("the running vorn-guard is closing; start it again");
        });
        // `vorn-guard --status` asks whichever process runs the guards.
        claim.server->set_status_handler([&windows] {
            QList<vorn::guard_status_row> rows;
            for (vorn::main_window* w : windows.windows()) {
                const vorn::guard_snapshot& s = w->guard().snapshot();
                rows << vorn::status_row_of(vorn::guard_name_of(s.settings_file), s);
            }
            return vorn::encode_status(rows);
        });
        claim.server->set_maintain_handler([&windows](const QString& file, int minutes) {
            if (const QString refusal = vorn::settings_file_refusal(file); !refusal.isEmpty())
                return refusal;
            for (vorn::main_window* window : windows.windows()) {
                if (vorn::same_settings_file(window->guard().snapshot().settings_file, file))
                    return window->guard().maintain_for(minutes);
            }
            return vorn::keep_one_off_maintenance(file, vorn::local_now(), minutes);
        });
    }

    // A stop request from outside (kill, Ctrl+C, a closed terminal, the session ending) closes
    // every window the normal way, so the settings and the passwords are saved on the way out.
    const auto close_all = [&windows, &stop_listening] {
        stop_listening();
        windows.close_all();
    };
    vorn::shutdown_signals stop_signals([&close_all](int) { close_all(); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [&close_all](QSessionManager&) { close_all(); });

    // One tray icon for every guard of the process, once the desktop has a tray (the panel may
    // come up after a start at login): each window joins it, minimising hides a window there
    // while the tray is there, and a tray that goes away gives every hidden window back.
    vorn::tray_presence tray_there;
    vorn::guards_tray tray(windows, tray_there);

    // Figures for Prometheus only where the operator asked for them (--metrics, or the key
    // metrics of the default file): otherwise no web server exists in this process. A view of
    // the background service serves none: the service runs the cycles and serves their figures.
    std::optional<vorn::metrics_service> metrics;
    std::string metrics_problem;
    if (const std::optional<vorn::metrics_address> where =
            service.connected() ? std::nullopt
                                : vorn::chosen_metrics_address(
                                      outcome.metrics, vorn::settings_path(), &metrics_problem)) {
        metrics = vorn::start_metrics(*where, &metrics_problem);
        if (metrics) {
            QObject::connect(
                &windows, &vorn::guard_windows::window_opened, metrics->feed.get(),
                [feed = metrics->feed.get()](vorn::main_window* w) { feed->watch(&w->guard()); });
        }
    }
    if (!metrics_problem.empty()) say(QString::fromStdString(metrics_problem));

    vorn::main_window* first = windows.open_or_raise(settings_file);
    if (first != nullptr && !metrics_problem.empty()) {
        first->guard().add_notice(QString::fromStdString(metrics_problem));
    }
    if (first != nullptr && claim.what == vorn::handover_claim::outcome::unavailable) {
        // Started from a menu or at login nobody reads standard error: the window says it too.
        first->guard().add_notice(
            QStringLiteral("无法与其他启动共用一个进程，每次启动将单独运行：") + claim.why);
    }
    // A plain start (at login, from the menu) brings back the guards that were open at 退出.
    if (first != nullptr && !outcome.config_file) {
        QStringList refused;
        windows.reopen_remembered_guards(&refused);
        for (const QString& why : refused) {
            say(why);
            first->guard().log(why.toStdString());
        }
    }
    QApplication::exec();
    stop_listening();
    // The closed windows whose deferred delete has not happened yet go now, so no result of a
    // cycle still running can reach them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Every background task (a cycle, a connection test, an alert send, a test send) owns what it
    // touches, but static destructors would still pull the ground from under a thread at work:
    // an alert send gets a short wait to record its answer, and whatever still runs after that
    // is left to the end of the process, which then runs no destructors.
    // The last cycles' records, still on their way to the history file, get a moment to land.
    vorn::flush_history(std::chrono::milliseconds(500));
    if (!vorn::background_tasks_ended()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
