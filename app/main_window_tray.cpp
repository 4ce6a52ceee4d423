/*
 * Each tray-driven setting follows the same order. It copies loaded_.guard as the before state,
 * changes the in-memory keys, logs the change, and hands both to keep_guard_keys, which writes
 * them to settings_path_. It then emits guard_changed so everything showing the guard can redraw.
 * A write that fails is only logged, so the new value still holds for this run. The state queries
 * read app_state and 时钟1_. Minimising hands off to a queued hide that show_from_tray and
 * give_back_from_tray undo.
 */
#include "app/main_window.h"

#include "app/platform.h"
#include "app/settings.h"
#include "app/sudo_password_dialog.h"
#include "guard/date_time.h"
#include "guard/guard_cycle.h"

#include <QEvent>
#include <QLineEdit>

#include <algorithm>

// The window's side of the tray: what its menu drives (a check now, alerts muted for a while,
// resume at start, whether the password is also sudo's, each kept in conf.ini at once) and hiding
// to it when minimised.

namespace vorn {

void main_window::set_resume(bool on) {
    const guard_keys before = loaded_.guard;
    loaded_.guard.resume = on;
    // The armed service and interval are recorded only when resume is on, a next check is set and
    // a service is chosen; otherwise both go back as 0.
    const bool armed = on && state_.next_check != 0 && state_.service_choice != 0;
    loaded_.guard.armed_service = armed ? state_.service_choice : 0;
    loaded_.guard.armed_minutes = armed ? state_.interval_minutes : 0;
    log(on ? "resume at start: on" : "resume at start: off");
    keep_guard_keys(before);
    emit guard_changed();
}

void main_window::set_password_for_sudo(bool on) {
    // An unchanged value returns before logging or writing, so a dialog that reports the same
    // state again causes no save and no signal.
    if (on == loaded_.guard.password_for_sudo) return;
    const guard_keys before = loaded_.guard;
    loaded_.guard.password_for_sudo = on;
    log(on ? "the typed password is also the sudo password: on (sent to sudo after key logins too)"
           : "the typed password is also the sudo password: off (sent to sudo only after a "
             "password login)");
    keep_guard_keys(before);
    emit guard_changed();
}

void main_window::edit_sudo_password() {
    auto* dialog = new sudo_password_dialog(
        loaded_.guard.password_for_sudo, [this](bool on) { set_password_for_sudo(on); }, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void main_window::mute_alerts_until(date_time until) {
    const guard_keys before = loaded_.guard;
    loaded_.guard.mute_until = until;
    log(until == 0 ? std::string("alerts let through again")
                   : "alerts held back until " + format_date_time(until));
    keep_guard_keys(before);
    watch_mute_end();
    emit guard_changed();
}

void main_window::keep_guard_keys(const guard_keys& before) {
    const QString problem = save_guard_keys(settings_path_, loaded_, before, loaded_.guard);
    if (!problem.isEmpty()) log("not kept in the settings file: " + problem.toStdString());
}

void main_window::watch_mute_end() {
    mute_end_.stop();
    // The stop above drops any earlier timer; a zero mute_until means no mute, and a mute already
    // past needs no timer.
    const date_time left = loaded_.guard.mute_until - platform().cycle.now();
    if (loaded_.guard.mute_until == 0 || left <= 0) return;
    // A timer's reach is about 24 days; a longer mute is looked at again then.
    constexpr date_time longest = 24LL * 24 * 3600;
    // Seconds become milliseconds plus half a second, so the timer fires just after the mute's
    // last second. The 24-day cap is 2,073,600,000 ms, under the int limit of 2,147,483,647.
    mute_end_.start(static_cast<int>(std::min(left, longest) * 1000 + 500));
}

bool main_window::can_check_now() const {
    return !state_.busy && state_.next_check != 0 && state_.service_choice != 0;
}

bool main_window::paused_after_refused_logins() const {
    // All three conditions are needed: the counter alone stays set until a Start, while the guard
    // may be busy or counting again.
    return !state_.busy && state_.next_check == 0 && refused_logins_ >= refused_logins_before_pause;
}

bool main_window::countdown_stopped() const {
    return !state_.busy && state_.next_check != 0 && !时钟1_.isActive();
}

bool main_window::run_check_now() {
    if (!can_check_now()) return false;
    log("check requested now");
    fall_due();
    return true;
}

QString main_window::server() const { return roles_.host->text(); }

void main_window::show_from_tray() {
    hidden_to_tray_ = false;
    // Clearing the minimised bit before show() keeps the window from coming back as an icon;
    // WindowActive asks for it to take focus.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void main_window::give_back_from_tray() {
    if (!hidden_to_tray_) return;
    hidden_to_tray_ = false;
    // Only a window hidden to the tray is given back; a window the user left visible or minimised
    // is not touched.
    showMinimized();
}

void main_window::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    const auto tray_there = [this] { return hide_when_minimised_ && hide_when_minimised_(); };
    if (event->type() != QEvent::WindowStateChange || !isMinimized() || !tray_there()) return;
    // Hidden once the state change is over; hiding inside it confuses some window managers.
    QMetaObject::invokeMethod(
        this,
        [this, tray_there] {
            // Checked again inside the queued call, since the window may have been restored or the
            // tray removed before it runs.
            if (!isMinimized() || !tray_there()) return;
            hidden_to_tray_ = true;
            hide();
        },
        Qt::QueuedConnection);
}

}  // namespace vorn
