#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

#ifdef Q_OS_WIN
class QSystemTrayIcon;
#else
#include <QDBusConnection>
#endif

namespace vorn {

// Shows the outcome of a guard cycle as a desktop notification: on Linux through the
// freedesktop Notifications service on the session bus, on Windows as a tray balloon.
// Nothing here waits: the call goes out asynchronously and its outcome comes back later, on
// this object's thread, through the callback and the `finished` signal.
//
// Failures go out with critical urgency (the desktop keeps them until seen), recoveries with
// normal urgency. Each notification replaces the previous one of this notifier with the same key
// (a guard's, say), so a server that stays down shows one notice, not a pile, and two guards'
// notices stand side by side. Where the service offers actions (its "actions" capability), a
// notification may carry buttons; the one the operator clicks comes back to that notification's
// own callback. A notification can be withdrawn by its key. When the service renders markup in the
// body, the body is escaped: it can quote a server's output, which must not become links or images.
class desktop_notifier : public QObject {
    Q_OBJECT
  public:
    using done_callback = std::function<void(bool delivered, QString why)>;
    // An action's key (sent to the service) and its label (shown).
    using actions = QList<QPair<QString, QString>>;
    using action_callback = std::function<void(const QString& action)>;

    // The longest a notification service may take to answer one call before it counts as
    // not answering.
    static constexpr int call_timeout_ms = 3000;

    // Uses the session bus, reached on the first notification.
    explicit desktop_notifier(QObject* parent = nullptr);
#ifndef Q_OS_WIN
    // Uses `bus` instead, with calls bounded by `timeout_ms`.
    explicit desktop_notifier(const QDBusConnection& bus, int timeout_ms = call_timeout_ms,
                              QObject* parent = nullptr);
#endif
    ~desktop_notifier() override;

    // Sends one notification. `done` (and `finished`) follow later on this object's thread,
    // never from inside this call; delivered is false with the reason when no service took it.
    // Neither comes once this object is gone.
    void notify(const QString& summary, const QString& body, bool is_failure,
                done_callback done = {});
    // The same under `key`, with `offered` as buttons where the service shows them; `clicked`
    // gets the key of the action the operator chose, on this object's thread.
    void notify(const QString& summary, const QString& body, bool is_failure, done_callback done,
                const QString& key, const actions& offered, action_callback clicked);
    // Closes the notification last sent under `key`, if it is still up; one whose Notify has not
    // been answered yet is closed as soon as its id is known.
    void withdraw(const QString& key);

  signals:
    void finished(bool delivered, const QString& why);

  private slots:
    void action_invoked(uint id, const QString& action);
    void notification_closed(uint id, uint reason);

  private:
    void report(const done_callback& done, bool delivered, const QString& why);

#ifdef Q_OS_WIN
    QSystemTrayIcon* tray_ = nullptr;
#else
    struct message;
    void send(const message& m, const done_callback& done);

    bool reach_bus();

    std::optional<QDBusConnection> bus_;
    bool listening_ = false;  // to the service's ActionInvoked and NotificationClosed
    int timeout_ms_ = call_timeout_ms;
    std::optional<bool> body_markup_;  // known once the service said what it renders
    bool offers_actions_ = false;
    QHash<QString, uint> ids_;                // the notification up under each key
    QHash<QString, int> pending_;             // Notify calls not answered yet, by key
    QHash<QString, bool> withdraw_pending_;   // withdrawn before its id was known
    QHash<uint, action_callback> on_action_;  // by notification id
#endif
};

}  // namespace vorn
