/*
 * Joins guard windows to the process's single tray icon. view_of turns a guard's snapshot into the
 * guard_view the tray reads. tray_guard_of wraps a guard and its window into callbacks that read a
 * fresh snapshot on every call. put_in_tray adds that entry to the tray and wires the window's
 * minimise, the guard's change signals and the window's destruction to it. guards_tray builds the
 * tray_icon only once tray_presence reports a tray, settling the presence first, then joins the
 * windows already open and each one opened afterwards.
 */
#include "app/tray/guards_tray.h"

#include "app/history/history_on_demand.h"
#include "app/overview/overview_window.h"
#include "app/process/autostart.h"
#include "app/window/guard_settings_transfer.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "app/tray/tray_presence.h"
#include "engine/alert_mute.h"
#include "engine/guard_seams.h"

#include <QLabel>
#include <QPointer>

namespace vorn {

guard_view view_of(const guard_snapshot& s, date_time now, bool autostart) {
    guard_view v;
    v.name = guard_name(s);
    v.server = s.fields.ip;
    // While a cycle runs the guard is shown as running, not paused, even if its paused flag is
    // still set.
    v.paused = !s.busy && s.paused;
    v.countdown_stopped = s.countdown_stopped();
    // A paused guard still names what it guarded: 开始执行 takes it up again.
    v.service = s.next_check != 0 || s.busy || v.paused ? s.service_name : QString();
    // A unit of the guard's own is what it watches, armed or not.
    if (!s.watched_unit.isEmpty()) v.service = s.watched_unit;
    v.status_line = s.status_line;
    v.next_check = s.next_check;
    v.running = s.busy;
    v.last_failed = s.last_success == false;
    v.last_outcome = s.history.isEmpty() ? QString() : s.history.first();
    // An expired mute reads as 0, so look_of and the tool tip stop showing it once alert_mute no
    // longer holds alerts back at `now`.
    v.muted_until = alert_mute{s.mute_until}.held_back(now) ? s.mute_until : 0;
    v.channels_failing = s.channels_failing;
    v.now = now;
    v.can_check_now = s.can_check_now();
    v.autostart = autostart;
    v.resume = s.resume;
    v.maintenance_until = s.maintenance_until;
    v.restarts_stopped = s.restarts_stopped;
    return v;
}

tray_guard tray_guard_of(guard_object& guard, main_window& window) {
    // Only raw pointers are captured: the entry must leave the tray before the guard or window
    // goes, which put_in_tray does on the window's destruction.
    guard_object* g = &guard;
    main_window* w = &window;
    tray_guard t;
    t.view = [g] {
        // Every call builds the view from the current snapshot and clock, and asks autostart
        // again, so the checkbox shows what is set now.
        return view_of(g->snapshot(), guard_seams().now(),
                       autostart_enabled(g->snapshot().settings_file));
    };
    t.check_now = [g] { g->check_now(); };
    t.restart_now = [g] { g->restart_now(); };
    t.maintain = [g, w](int minutes) {
        const QString problem = g->maintain_for(minutes);
        if (!problem.isEmpty())
            platform().message_box(w, QStringLiteral("维护时间没有保存：") + problem);
    };
    t.mute = [g](int hours) {
        // Zero clears the mute with an end of 0; any other count ends `hours` after now through
        // mute_end.
        g->mute_until(hours == 0 ? 0 : mute_end(guard_seams().now(), hours));
    };
    t.set_resume = [g](bool on) { g->set_resume(on); };
    // What needs a window goes to the guard's own.
    t.show = [w] { w->show_from_tray(); };
    t.open_log = [w] { w->open_log(); };
    t.history = [g, w] {
        const guard_snapshot& s = g->snapshot();
        // Autostart is passed as false here, because guard_label reads only the name and server.
        open_history_window(s.settings_file, guard_label(view_of(s, guard_seams().now(), false)),
                            w);
    };
    t.set_autostart = [g, w](bool on) {
        const QString problem = set_autostart(g->snapshot().settings_file, on);
        if (!problem.isEmpty()) platform().message_box(w, problem);
    };
    t.alert_channels = [w] {
        w->show_from_tray();
        w->edit_alert_channels();
    };
    t.watch = [w] {
        w->show_from_tray();
        w->edit_watch();
    };
    t.sudo_password = [w] {
        w->show_from_tray();
        w->edit_sudo_password();
    };
    t.close = [w] { w->close(); };
    return t;
}

void put_in_tray(tray_icon& tray, main_window& window, tray_presence& presence) {
    // QPointer lets both lambdas see null if the presence is destroyed before the window.
    QPointer<tray_presence> p(&presence);
    // Asked at the minimise itself: a panel that is restarting has no tray to come back from.
    window.set_hide_when_minimised([p] { return p && p->present(); });
    QObject::connect(&presence, &tray_presence::changed, &window, [&window, p] {
        // Only a tray going away acts here; a tray coming back needs nothing until the next
        // minimise asks.
        if (p && !p->present()) window.give_back_from_tray();
    });
    // The id is kept so the destroyed handler below can take this exact entry out.
    const int id = tray.add_guard(tray_guard_of(window.guard(), window));
    QObject::connect(&window.guard(), &guard_object::changed, &tray, &tray_icon::refresh);
    QObject::connect(&window.guard(), &guard_object::countdown_moved, &tray,
                     &tray_icon::countdown_moved);
    QPointer<tray_icon> t(&tray);
    // With the tray as context the connection ends if the tray dies first; the QPointer also
    // covers a tray already gone.
    QObject::connect(&window, &QObject::destroyed, &tray, [t, id] {
        if (t) t->remove_guard(id);
    });
}

guards_tray::guards_tray(guard_windows& windows, tray_presence& presence, QObject* parent)
    : QObject(parent), windows_(windows), presence_(presence) {
    connect(&presence_, &tray_presence::changed, this, &guards_tray::make_when_there);
    // Called once directly so a tray that is already there is used without waiting for a change.
    make_when_there();
}

guards_tray::~guards_tray() = default;

void guards_tray::show_overview() {
    if (!overview_) overview_ = std::make_unique<overview_window>(windows_);
    overview_->show();
    overview_->raise();
    overview_->activateWindow();
}

void guards_tray::make_when_there() {
    // Made no earlier: the first tray icon of the process fixes which kind of tray Qt serves for
    // good, so it waits for the desktop to have one.
    if (icon_ || !presence_.present()) return;
    // Settling before the icon exists fixes which kind of tray present() reports from now on.
    presence_.settle();
    icon_ = std::make_unique<tray_icon>();
    icon_->set_new_guard([this] { windows_.ask_new_guard(); });
    icon_->set_transfer([this] { export_guard_settings(windows_, nullptr); },
                        [this] { import_guard_settings(windows_, nullptr); });
    // 退出 keeps which guards were open, for the next start.
    icon_->set_before_quit([this] { windows_.remember_open_guards(); });
    icon_->set_overview([this] { show_overview(); });
    // Windows open now join here; the connection below adds later ones, and it is made only once
    // because icon_ stops any later pass.
    for (main_window* window : windows_.windows()) put_in_tray(*icon_, *window, presence_);
    connect(&windows_, &guard_windows::window_opened, this,
            [this](main_window* window) { put_in_tray(*icon_, *window, presence_); });
    icon_->show();
}

}  // namespace vorn
