/*
 * Shows guard-cycle outcomes as desktop notifications: on Windows as tray balloons, elsewhere
 * through D-Bus calls to the freedesktop Notifications service. On the D-Bus path, notify first
 * reaches the bus and, until the service has said what it renders, asks GetCapabilities; send then
 * issues Notify. Each returned id is stored under its key so the next Notify under that key
 * replaces it. Unanswered Notify calls are counted per key so a withdraw can wait for the id, and
 * the service's ActionInvoked and NotificationClosed signals are routed by id. Every outcome,
 * success or failure, goes through report.
 */
#include "app/desktop/desktop_notifier.h"

#include <QTimer>

#ifdef Q_OS_WIN
#include <QIcon>
#include <QSystemTrayIcon>
#else
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#endif

namespace vorn {

#ifdef Q_OS_WIN

desktop_notifier::desktop_notifier(QObject* parent) : QObject(parent) {}

desktop_notifier::~desktop_notifier() = default;

void desktop_notifier::notify(const QString& summary, const QString& body, bool is_failure,
                              done_callback done) {
    // With no tray there is nowhere to show a balloon, so the failure is reported instead of
    // creating an icon.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        report(done, false, QStringLiteral("no system tray to show a notification in"));
        return;
    }
    // The icon is made on first use, parented to this notifier, and reused by every later balloon.
    if (!tray_) {
        tray_ = new QSystemTrayIcon(QIcon(QStringLiteral(":/resources/vorn-guard.ico")), this);
        tray_->setToolTip(QStringLiteral("vorn-guard"));
        tray_->show();
    }
    tray_->showMessage(summary, body,
                       is_failure ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information);
    // The shell gives no answer to wait for; handing it over is all there is.
    report(done, true, QString());
}

// Key, actions and click callback are ignored on this path.
void desktop_notifier::notify(const QString& summary, const QString& body, bool is_failure,
                              done_callback done, const QString&, const actions&, action_callback) {
    // A balloon has no buttons, and one balloon replaces the other.
    notify(summary, body, is_failure, std::move(done));
}

// Balloons have no ids or buttons, so these have nothing to do here.
void desktop_notifier::withdraw(const QString&) {}
void desktop_notifier::action_invoked(uint, const QString&) {}
void desktop_notifier::notification_closed(uint, uint) {}

#else

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString object_path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString app_name = QStringLiteral("vorn-guard");
// The application id names both the icon the package installs into the hicolor theme and its
// desktop entry (without ".desktop").
const QString app_icon = QStringLiteral(VORN_APP_ID);
const QString desktop_id = QStringLiteral(VORN_APP_ID);

// Byte values of the freedesktop urgency hint: 1 is normal, 2 is critical.
constexpr uchar urgency_normal = 1;
constexpr uchar urgency_critical = 2;

// The markup services render is a small XML subset; these three keep text as text.
QString escape_markup(const QString& text) {
    // For example, "a<b & c" becomes "a&lt;b &amp; c"; every other character is copied unchanged.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&') {
            out += QStringLiteral("&amp;");
        } else if (c == u'<') {
            out += QStringLiteral("&lt;");
        } else if (c == u'>') {
            out += QStringLiteral("&gt;");
        } else {
            out += c;
        }
    }
    return out;
}

QString unanswered(const QDBusError& error) {
    return QStringLiteral("no notification service answers (%1: %2)")
        .arg(error.name(), error.message());
}

}  // namespace

struct desktop_notifier::message {
    QString summary;
    QString body;
    bool is_failure;
    QString key;
    actions offered;
    action_callback clicked;
};

desktop_notifier::desktop_notifier(QObject* parent) : QObject(parent) {}

desktop_notifier::desktop_notifier(const QDBusConnection& bus, int timeout_ms, QObject* parent)
    : QObject(parent), bus_(bus), timeout_ms_(timeout_ms) {}

desktop_notifier::~desktop_notifier() = default;

void desktop_notifier::notify(const QString& summary, const QString& body, bool is_failure,
                              done_callback done) {
    notify(summary, body, is_failure, std::move(done), QString(), {}, {});
}

bool desktop_notifier::reach_bus() {
    // The session bus is taken lazily unless a bus was given to the constructor; reach_bus is the
    // only place it is chosen.
    if (!bus_) bus_ = QDBusConnection::sessionBus();
    if (!bus_->isConnected()) return false;
    // The signal subscriptions are made only once per notifier, however many notifications follow.
    if (!listening_) {
        // Matched on the well-known name, so whichever process serves it now is heard.
        listening_ = true;
        bus_->connect(service, object_path, interface, QStringLiteral("ActionInvoked"), this,
                      SLOT(action_invoked(uint, QString)));
        bus_->connect(service, object_path, interface, QStringLiteral("NotificationClosed"), this,
                      SLOT(notification_closed(uint, uint)));
    }
    return true;
}

void desktop_notifier::notify(const QString& summary, const QString& body, bool is_failure,
                              done_callback done, const QString& key, const actions& offered,
                              action_callback clicked) {
    if (!reach_bus()) {
        // reach_bus has set bus_ before any failing return, so reading its last error is valid
        // here.
        const QDBusError error = bus_->lastError();
        report(done, false,
               QStringLiteral("no D-Bus session bus (%1)")
                   .arg(error.isValid() ? error.message() : QStringLiteral("not connected")));
        return;
    }
    const message m{summary, body, is_failure, key, offered, std::move(clicked)};
    if (body_markup_) {
        send(m, done);
        return;
    }
    // Asked once: whether the service renders markup decides how the body is written.
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(service, object_path, interface, "GetCapabilities");
    // Each notify made before the first answer arrives asks again, and each answer sets both
    // capability flags anew.
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(ask, timeout_ms_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, m, done](QDBusPendingCallWatcher* w) {
                // Deleted later rather than now because the watcher is still emitting this signal.
                w->deleteLater();
                const QDBusPendingReply<QStringList> reply = *w;
                if (reply.isError()) {
                    report(done, false, unanswered(reply.error()));
                    return;
                }
                body_markup_ = reply.value().contains(QStringLiteral("body-markup"));
                offers_actions_ = reply.value().contains(QStringLiteral("actions"));
                send(m, done);
            });
}

void desktop_notifier::send(const message& m, const done_callback& done) {
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(m.is_failure ? urgency_critical : urgency_normal));
    hints.insert(QStringLiteral("desktop-entry"), desktop_id);
    QStringList action_list;
    if (offers_actions_) {
        // Actions go out flattened as key, label, key, label; they are dropped entirely when the
        // service lacks the actions capability.
        for (const auto& [action, label] : m.offered) action_list << action << label;
    }
    // A notification withdrawn meanwhile is not replaced: this one stands on its own.
    const uint replaces = ids_.value(m.key, 0);
    QDBusMessage call = QDBusMessage::createMethodCall(service, object_path, interface, "Notify");
    // An expiry of -1 leaves the display time to the service.
    call << app_name << replaces << app_icon << m.summary
         << (*body_markup_ ? escape_markup(m.body) : m.body) << action_list << hints << qint32(-1);
    // Counted before the call goes out, so a withdraw issued while it is in flight is deferred
    // rather than closing an older id.
    ++pending_[m.key];
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call, timeout_ms_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, done, key = m.key, clicked = m.clicked](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                // With two Notify calls under key "a" in flight the count is 2; the first answer
                // leaves 1, and only the second reaches 0 and removes the entry.
                const bool last_pending = --pending_[key] <= 0;
                if (last_pending) pending_.remove(key);
                if (reply.isError()) {
                    report(done, false, unanswered(reply.error()));
                    return;
                }
                const uint id = reply.value();
                ids_.insert(key, id);
                // A notification sent without a callback clears any callback left under a reused
                // id, so an old click handler cannot fire for it.
                if (clicked) {
                    on_action_.insert(id, clicked);
                } else {
                    on_action_.remove(id);
                }
                // A deferred withdraw runs only after the last answer, so it closes the newest id
                // rather than one already replaced.
                if (last_pending && withdraw_pending_.take(key)) withdraw(key);
                report(done, true, QString());
            });
}

void desktop_notifier::withdraw(const QString& key) {
    // An id still on its way cannot be closed yet; the flag makes the last Notify answer call
    // withdraw again.
    if (pending_.value(key, 0) > 0) {
        withdraw_pending_.insert(key, true);
        return;
    }
    const auto found = ids_.constFind(key);
    if (found == ids_.cend() || !bus_ || !bus_->isConnected()) return;
    const uint id = *found;
    // The key is forgotten before closing, so a later notify under it starts a fresh notification
    // instead of replacing this id.
    ids_.erase(found);
    on_action_.remove(id);
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, object_path, interface, "CloseNotification");
    call << id;
    // Nothing waits for the answer: a notification already gone is what was wanted.
    bus_->asyncCall(call, timeout_ms_);
}

void desktop_notifier::action_invoked(uint id, const QString& action) {
    const auto found = on_action_.constFind(id);
    if (found == on_action_.cend()) return;  // another program's notification, or an old one
    // Copied out first because the callback may withdraw or notify, which can remove or replace
    // this entry while it runs.
    const action_callback clicked = *found;
    clicked(action);
}

void desktop_notifier::notification_closed(uint id, uint) {
    on_action_.remove(id);
    // Every key mapped to the closed id is dropped, so the next notify under such a key creates a
    // new notification.
    for (auto it = ids_.begin(); it != ids_.end();) {
        it = it.value() == id ? ids_.erase(it) : std::next(it);
    }
}

#endif

void desktop_notifier::report(const done_callback& done, bool delivered, const QString& why) {
    // Always from the event loop, so callers see one order whether or not a bus was there.
    QTimer::singleShot(0, this, [this, done, delivered, why] {
        if (done) done(delivered, why);
        emit finished(delivered, why);
    });
}

}  // namespace vorn
