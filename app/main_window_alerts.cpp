#include "app/main_window.h"

#include "app/alert_channels_dialog.h"
#include "app/alert_dispatcher.h"
#include "app/desktop_text.h"
#include "app/platform.h"
#include "guard/date_time.h"
#include "guard/guard_cycle.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <utility>

// The window's side of the outcome history and the alerts: the footer's tool tip of recent
// outcomes, the alert when an outcome changes (chat and mail through the dispatcher, the desktop
// notification here), and the dialog that edits the alert channels.

namespace vorn {

void main_window::remember_outcome(const cycle_result& result) {
    history_.prepend(text_of(format_date_time(result.ended) + ' ' + outcome_text(result) +
                             (result.reason.empty() ? "" : " — " + operator_reason(result))));
    while (history_.size() > history_length) history_.removeLast();
    roles_.outcome->setToolTip(history_.join(u'\n'));
}

void main_window::alert_if_changed(const cycle_result& result) {
    const bool success = result.end == cycle_end::restarted;
    // A paused guard always says so: nobody else will notice that checks stopped.
    const bool worth_it = outcome_worth_alert(last_success_, success) || result.guard_paused;
    const bool recovered = success && last_success_ == false;
    last_success_ = success;
    // The channels say a service was brought back; a paused guard they report by its ending.
    alerts_->outcome(
        success,
        alert_facts{cycle_host_.toStdString(), state_.service_name.toStdString(),
                    result.guard_paused ? outcome_text(result.end) : outcome_text(result),
                    format_date_time(result.ended), operator_reason(result)},
        roles_.password->text().toStdString());
    if (!worth_it) return;
    if (alerts_muted(platform().cycle.now())) {
        log("alert held back, alerts are muted until " +
            format_date_time(loaded_.guard.mute_until));
        return;
    }
    notification n;
    // The host is as typed and the reason as the server or the SSH library gave it.
    const QString who = state_.service_name + QStringLiteral(" @ ") + cycle_host_;
    // A success after failures is a recovery, and says so the way the channels' 【恢复】 does.
    const std::string words =
        recovered ? "已恢复（" + outcome_text(result) + "）" : outcome_text(result);
    n.summary = shown(who.toStdString() + ": " + words);
    n.body =
        shown(format_clock(result.ended) + ' ' + words +
              (success || result.reason.empty() ? std::string() : " — " + operator_reason(result)));
    n.is_failure = !success;
    // The answer comes later on this thread; the window may be gone by then.
    QPointer<main_window> self(this);
    platform().notify(n, [self](bool delivered, const QString& why) {
        if (self == nullptr || delivered || self->notifier_silence_logged_) return;
        self->notifier_silence_logged_ = true;
        self->log("no desktop notification service answers (" + why.toStdString() +
                  "); outcomes are in this log and the footer");
    });
}

void main_window::edit_alert_channels() {
    ensure_password_loaded();  // the channels' secrets are read with the password, guarded
    // Saving waits for the keyring, and a close meanwhile waits for it like the password's.
    const auto save = [this](const alert_settings& now) {
        const bool outer_wait = std::exchange(in_keyring_wait_, true);
        const QString problem = alerts_->save(now);
        in_keyring_wait_ = outer_wait;
        if (close_deferred_ && !in_keyring_wait_) {
            close_deferred_ = false;
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        }
        return problem;
    };
    auto* dialog = new alert_channels_dialog(
        alerts_->settings(), save, [this](const std::string& line) { log(line); }, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is the window's child, so it never outlives the field.
    dialog->server = [this] { return roles_.host->text(); };
    dialog->open();
}

}  // namespace vorn
