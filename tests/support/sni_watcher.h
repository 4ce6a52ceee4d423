#pragma once

// A panel's StatusNotifierWatcher, the part of a desktop that tray icons register with, for a
// private session bus: the tray test reads what registered, the tray benchmark is told of each
// registration. Qt D-Bus; the including target lists sni_watcher.cpp and this header for moc.

#include <QDBusConnection>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace vorn::test {

class sni_watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

  public:
    // `on_register` hears each item's service as it registers, on the watcher's thread.
    explicit sni_watcher(std::function<void(const QString&)> on_register = {});

    // Exports this object and takes the watcher's well-known name on `bus`; false when either
    // fails.
    bool publish(QDBusConnection& bus);
    // Gives both back.
    void withdraw(QDBusConnection& bus);

    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }
    // May be read from another thread than the watcher's.
    QStringList items() const;

  public slots:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString&) {}

  private:
    std::function<void(const QString&)> on_register_;
    mutable QMutex mutex_;
    QStringList items_;
};

}  // namespace vorn::test
