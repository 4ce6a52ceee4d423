#include "app/window/main_window.h"

#include "app/alerts/alert_channels_dialog.h"
#include "app/content/watch_dialog.h"
#include "app/desktop/platform.h"
#include "engine/alert_dispatcher.h"
#include "engine/alert_mute.h"
#include "engine/guard_seams.h"
#include "engine/shown_text.h"
#include "guard/date_time.h"
#include "guard/guard_cycle.h"
#include "guard/operator_reason.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <utility>

// The window's side of the alerts: the desktop notification of what the guard decided to alert,
// and the dialog that edits the alert channels.

namespace vorn {

void main_window::notify_desktop(const guard_alert& alert) {
    const cycle_result& result = alert.result;
    const bool success = cycle_succeeded(result);
    notification n;
    // The host is as typed and the reason as the server or the SSH library gave it.
    const QString who = alert.service + QStringLiteral(" @ ") + alert.server;
    // A success after failures is a recovery, and says so the way the channels' 【恢复】 does.
    const std::string outcome = outcome_text(result, alert.paused);
    // The restart rules' headline ("需要人工处理") says first what the operator has to know.
    const std::string words = alert.kind == alert_kind::recovery ? "已恢复（" + outcome + "）"
                              : alert.headline.isEmpty()
                                  ? outcome
                                  : alert.headline.toStdString() + "（" + outcome + "）";
    n.summary = shown(who.toStdString() + ": " + words);
    n.body =
        shown(format_clock(result.ended) + ' ' + words +
              (success || result.reason.empty() ? std::string() : " — " + operator_reason(result)));
    n.is_failure = !success;
    // Each guard's notices replace only its own, and its buttons act on it alone.
    n.key = guard_->snapshot().settings_file;
    n.actions = {{QStringLiteral("open-log"), QStringLiteral("打开日志")},
                 {QStringLiteral("check-now"), QStringLiteral("立即检查")},
                 {QStringLiteral("mute-1h"), QStringLiteral("暂停告警 1小时")}};
    // The answer comes later on this thread; the window may be gone by then.
    QPointer<main_window> self(this);
    n.on_action = [self](const QString& action) {
        if (self) self->act_on_notification(action);
    };
    // A recovery is a notice of its own, not a failure's edited in place.
    if (!n.is_failure) withdraw_failure_notification();
    failure_notified_ = n.is_failure;
    platform().notify(n, [self](bool delivered, const QString& why) {
        if (self == nullptr || delivered || self->notifier_silence_logged_) return;
        self->notifier_silence_logged_ = true;
        self->guard_->log("no desktop notification service answers (" + why.toStdString() +
                          "); outcomes are in this log and the footer");
    });
}

void main_window::withdraw_failure_notification() {
    if (!failure_notified_) return;
    failure_notified_ = false;
    if (platform().withdraw_notification)
        platform().withdraw_notification(guard_->snapshot().settings_file);
}

void main_window::act_on_notification(const QString& action) {
    if (closing_ || guard_->is_shut_down()) return;
    if (action == QStringLiteral("open-log")) {
        open_log();
    } else if (action == QStringLiteral("check-now")) {
        guard_->check_now();
    } else if (action == QStringLiteral("mute-1h")) {
        guard_->mute_until(mute_end(guard_seams().now(), 1));
    }
}

void main_window::notify_channels_failing(const QStringList& names) {
    notification n;
    n.summary = shown(
        QStringLiteral("告警通道发送失败：%1").arg(names.join(QStringLiteral("、"))).toStdString());
    n.body =
        shown_lines(QStringLiteral("告警暂时发不出去，将按重试间隔继续尝试。\n右键底部结果栏或托盘"
                                   "菜单，打开「告警通道…」查看最近错误。"));
    n.is_failure = true;
    platform().notify(n, nullptr);
}

void main_window::edit_alert_channels() {
    guard_->load_secrets();  // the channels' secrets are read with the password
    // Saving waits for the keyring; a close meanwhile waits for it like the password's.
    const auto save = [this](const alert_settings& now) {
        return guard_->save_alert_settings(now);
    };
    auto* dialog = new alert_channels_dialog(
        guard_->alerts().settings(), save, [this](const std::string& line) { guard_->log(line); },
        this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is the window's child, so it never outlives the field.
    dialog->server = [this] { return roles_.host->text(); };
    QPointer<guard_object> guard(guard_.get());
    dialog->show_states([guard] {
        return guard ? guard->alerts().channel_states() : std::vector<channel_state>{};
    });
    dialog->open();
}

void main_window::edit_watch() {
    hand_fields_over();  // the unit list is read over the login as typed
    QPointer<guard_object> guard(guard_.get());
    auto ask = [guard](
                   const std::string& command,
                   std::function<void(bool, const std::string&, bool, const std::string&)> answer) {
        if (guard == nullptr) return;
        guard->ask_server(command, [answer](const server_answer& a) {
            answer(a.ran, a.out, a.ran && a.exit_status == 0, a.ran ? a.error_line : a.reason);
        });
    };
    auto* dialog = new watch_dialog(
        guard_->watch(), ask, [this](const watch_settings& w) { return guard_->save_watch(w); },
        this);
    dialog->show_restart_rules(
        guard_->rules(), guard_->maintenance().weekly,
        [this](const restart_rules& rules, const std::vector<weekly_window>& weekly) {
            if (const QString p = guard_->save_rules(rules); !p.isEmpty()) return p;
            return guard_->save_weekly_maintenance(weekly);
        });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

}  // namespace vorn
