#include "app/tray/tray_presence.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <functional>

#if VORN_HAVE_XCB
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace vorn {
namespace {

const QString watcher_service = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcher_path = QStringLiteral("/StatusNotifierWatcher");

// Where the watch below cannot apply (Windows, macOS), the platform's tray is taken as Qt sees it.
constexpr bool watched =
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    true;
#else
    false;
#endif

}  // namespace

#if VORN_HAVE_XCB
// The X11 tray: a tray manager owns _NET_SYSTEM_TRAY_S<screen>, announces itself with a MANAGER
// client message to the root window (Qt selects those on the root already) and its window is
// destroyed when it goes. Both reach us through Qt's own event stream; nothing polls.
class tray_presence::x11_watch : public QAbstractNativeEventFilter {
  public:
    x11_watch(xcb_connection_t* connection, std::function<void()> changed)
        : connection_(connection), changed_(std::move(changed)) {
        int screen = 0;
        char* host = nullptr;
        int display = 0;
        if (xcb_parse_display(nullptr, &host, &display, &screen) != 0) std::free(host);
        selection_ = atom("_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
        manager_ = atom("MANAGER");
        owner_ = find_owner();
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~x11_watch() override {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    x11_watch(const x11_watch&) = delete;
    x11_watch& operator=(const x11_watch&) = delete;

    bool there() const { return owner_ != XCB_NONE; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || selection_ == XCB_NONE) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_CLIENT_MESSAGE: {
                const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
                if (m->type == manager_ && m->format == 32 && m->data.data32[1] == selection_) {
                    update(find_owner());
                }
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
                if (owner_ != XCB_NONE && d->window == owner_) update(find_owner());
                break;
            }
            default:
                break;
        }
        return false;  // Qt's own tray code needs the same events
    }

  private:
    xcb_atom_t atom(const QByteArray& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.constData()),
            nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }

    // The manager's window, watched for its end; none when no tray is there or it is already gone.
    xcb_window_t find_owner() {
        if (selection_ == XCB_NONE) return XCB_NONE;
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
        xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        if (owner == XCB_NONE) return owner;
        // Added to what this connection (Qt's) already selects on that window, never in its place.
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, owner), nullptr);
        if (!attributes) return XCB_NONE;
        const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        std::free(attributes);
        xcb_generic_error_t* error = xcb_request_check(
            connection_,
            xcb_change_window_attributes_checked(connection_, owner, XCB_CW_EVENT_MASK, &mask));
        if (error) {
            std::free(error);
            return XCB_NONE;
        }
        return owner;
    }

    void update(xcb_window_t owner) {
        const bool was = there();
        owner_ = owner;
        if (was != there()) changed_();
    }

    xcb_connection_t* connection_;
    std::function<void()> changed_;
    xcb_atom_t selection_ = XCB_NONE;
    xcb_atom_t manager_ = XCB_NONE;
    xcb_window_t owner_ = XCB_NONE;
};
#else
class tray_presence::x11_watch {
  public:
    bool there() const { return false; }
};
#endif

tray_presence::tray_presence(QObject* parent) : QObject(parent) {
    if (!watched) {
        status_notifier_ = QSystemTrayIcon::isSystemTrayAvailable();
        answered_ = true;
        kind_ = kind::status_notifier;
        return;
    }
    // Platforms that draw nowhere have no tray, and Qt's own tray asks no bus there either: a
    // session bus that does not answer would hold up the start for nothing.
    const QString platform = QGuiApplication::platformName();
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) {
        answered_ = true;
        return;
    }
#if VORN_HAVE_XCB
    // Only the xcb platform has an X11 tray; the offscreen one may still hand out an X11
    // interface, without a connection.
    auto* x11 = qGuiApp && platform == QStringLiteral("xcb")
                    ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                    : nullptr;
    if (x11 && x11->connection()) {
        x11_ = std::make_unique<x11_watch>(x11->connection(), [this] { emit changed(); });
    }
#endif
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        answered_ = true;
        return;
    }
    auto* watcher = new QDBusServiceWatcher(watcher_service, bus,
                                            QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                if (!owner.isEmpty()) {
                    ask_status_notifier();
                    return;
                }
                ++asked_;  // an answer still on its way is from the one that left
                set_status_notifier(false);
            });
    // A panel's host may register with a watcher that was there first.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
        bus.connect(watcher_service, watcher_path, watcher_service, QString::fromLatin1(signal),
                    this, SLOT(ask_status_notifier()));
    }
    ask_status_notifier();
}

tray_presence::~tray_presence() = default;

bool tray_presence::x11_tray() const { return x11_ && x11_->there(); }

bool tray_presence::present() const {
    switch (kind_) {
        case kind::status_notifier:
            return status_notifier_;
        case kind::x11:
            return x11_tray();
        case kind::unsettled:
            break;
    }
    // Until the bus has answered, an X11 tray alone is not yet a reason to settle: with a host
    // there too, Qt would take the StatusNotifierItem path while this took the X11 one.
    return answered_ && (status_notifier_ || x11_tray());
}

void tray_presence::settle() {
    if (kind_ == kind::unsettled) kind_ = status_notifier_ ? kind::status_notifier : kind::x11;
}

void tray_presence::ask_status_notifier() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcher_service, watcher_path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << watcher_service << QStringLiteral("IsStatusNotifierHostRegistered");
    const unsigned question = ++asked_;
    auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this, question](QDBusPendingCallWatcher* c) {
                c->deleteLater();
                if (question != asked_) return;
                const QDBusPendingReply<QDBusVariant> reply = *c;
                set_status_notifier(!reply.isError() && reply.value().variant().toBool());
            });
}

void tray_presence::set_status_notifier(bool there) {
    const bool changes = there != status_notifier_ || !answered_;
    status_notifier_ = there;
    answered_ = true;
    if (changes) emit changed();
}

}  // namespace vorn
