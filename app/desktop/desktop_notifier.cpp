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
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        report(done, false, QStringLiteral("no system tray to show a notification in"));
        return;
    }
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

constexpr uchar urgency_normal = 1;
constexpr uchar urgency_critical = 2;

// The markup services render is a small XML subset; these three keep text as text.
QString escape_markup(const QString& text) {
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
};

desktop_notifier::desktop_notifier(QObject* parent) : QObject(parent) {}

desktop_notifier::desktop_notifier(const QDBusConnection& bus, int timeout_ms, QObject* parent)
    : QObject(parent), bus_(bus), timeout_ms_(timeout_ms) {}

desktop_notifier::~desktop_notifier() = default;

void desktop_notifier::notify(const QString& summary, const QString& body, bool is_failure,
                              done_callback done) {
    if (!bus_) bus_ = QDBusConnection::sessionBus();
    if (!bus_->isConnected()) {
        const QDBusError error = bus_->lastError();
        report(done, false,
               QStringLiteral("no D-Bus session bus (%1)")
                   .arg(error.isValid() ? error.message() : QStringLiteral("not connected")));
        return;
    }
    const message m{summary, body, is_failure};
    if (body_markup_) {
        send(m, done);
        return;
    }
    // Asked once: whether the service renders markup decides how the body is written.
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(service, object_path, interface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(ask, timeout_ms_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, m, done](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QStringList> reply = *w;
                if (reply.isError()) {
                    report(done, false, unanswered(reply.error()));
                    return;
                }
                body_markup_ = reply.value().contains(QStringLiteral("body-markup"));
                send(m, done);
            });
}

void desktop_notifier::send(const message& m, const done_callback& done) {
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"),
                 QVariant::fromValue(m.is_failure ? urgency_critical : urgency_normal));
    hints.insert(QStringLiteral("desktop-entry"), desktop_id);
    QDBusMessage call = QDBusMessage::createMethodCall(service, object_path, interface, "Notify");
    call << app_name << last_id_ << app_icon << m.summary
         << (*body_markup_ ? escape_markup(m.body) : m.body) << QStringList() << hints
         << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(call, timeout_ms_), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, done](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    report(done, false, unanswered(reply.error()));
                    return;
                }
                last_id_ = reply.value();
                report(done, true, QString());
            });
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
