#include "app/window_tray.h"

#include "app/autostart.h"
#include "app/guard_windows.h"
#include "app/main_window.h"
#include "app/platform.h"
#include "app/tray_presence.h"

#include <QFileInfo>
#include <QLabel>
#include <QPointer>

namespace vorn {

tray_guard tray_guard_of(main_window& window) {
    main_window* w = &window;
    tray_guard g;
    g.title =
        window.server().isEmpty() ? QFileInfo(window.conf_path()).fileName() : window.server();
    g.view = [w] {
        guard_view v;
        const app_state& s = w->state();
        v.server = w->server();
        v.paused = w->paused_after_refused_logins();
        v.countdown_stopped = w->countdown_stopped();
        // A paused guard still names what it guarded: 开始执行 takes it up again.
        v.service = s.next_check != 0 || s.busy || v.paused ? s.service_name : QString();
        v.status_line = w->roles().status->text();
        v.next_check = s.next_check;
        v.running = s.busy;
        v.last_failed = w->last_success() == false;
        v.last_outcome = w->last_outcome();
        const date_time now = platform().cycle.now();
        v.muted_until = w->alerts_muted(now) ? w->mute().until : 0;
        v.now = now;
        v.can_check_now = w->can_check_now();
        v.autostart = autostart_enabled(w->conf_path());
        v.resume = w->resume_on();
        return v;
    };
    g.show = [w] { w->show_from_tray(); };
    g.check_now = [w] { w->run_check_now(); };
    g.mute = [w](int hours) {
        w->mute_alerts_until(hours == 0 ? 0 : mute_end(platform().cycle.now(), hours));
    };
    g.open_log = [w] { w->open_log(); };
    g.set_autostart = [w](bool on) {
        const QString problem = set_autostart(w->conf_path(), on);
        if (!problem.isEmpty()) platform().message_box(w, problem);
    };
    g.alert_channels = [w] {
        w->show_from_tray();
        w->edit_alert_channels();
    };
    g.sudo_password = [w] {
        w->show_from_tray();
        w->edit_sudo_password();
    };
    g.set_resume = [w](bool on) { w->set_resume(on); };
    g.close = [w] { w->close(); };
    return g;
}

void put_in_tray(tray_icon& tray, main_window& window, tray_presence& presence) {
    QPointer<tray_presence> p(&presence);
    // Asked at the minimise itself: a panel that is restarting has no tray to come back from.
    window.set_hide_when_minimised([p] { return p && p->present(); });
    QObject::connect(&presence, &tray_presence::changed, &window, [&window, p] {
        if (p && !p->present()) window.give_back_from_tray();
    });
    const int id = tray.add_guard(tray_guard_of(window));
    QObject::connect(&window, &main_window::guard_changed, &tray, &tray_icon::refresh);
    QObject::connect(&window, &main_window::countdown_refreshed, &tray,
                     &tray_icon::countdown_moved);
    QPointer<tray_icon> t(&tray);
    QObject::connect(&window, &QObject::destroyed, &tray, [t, id] {
        if (t) t->remove_guard(id);
    });
}

windows_tray::windows_tray(guard_windows& windows, tray_presence& presence, QObject* parent)
    : QObject(parent), windows_(windows), presence_(presence) {
    connect(&presence_, &tray_presence::changed, this, &windows_tray::make_when_there);
    make_when_there();
}

windows_tray::~windows_tray() = default;

void windows_tray::make_when_there() {
    // Made no earlier: the first tray icon of the process fixes which kind of tray Qt serves for
    // good, so it waits for the desktop to have one.
    if (icon_ || !presence_.present()) return;
    presence_.settle();
    icon_ = std::make_unique<tray_icon>();
    icon_->set_new_guard([this] { windows_.ask_new_guard(); });
    for (main_window* window : windows_.windows()) put_in_tray(*icon_, *window, presence_);
    connect(&windows_, &guard_windows::window_opened, this,
            [this](main_window* window) { put_in_tray(*icon_, *window, presence_); });
    icon_->show();
}

}  // namespace vorn
