#include "support/sni_watcher.h"

#include <QMutexLocker>

#include <utility>

namespace vorn::test {

namespace {
const QString watcher_path = QStringLiteral("/StatusNotifierWatcher");
const QString watcher_name = QStringLiteral("org.kde.StatusNotifierWatcher");
}  // namespace

sni_watcher::sni_watcher(std::function<void(const QString&)> on_register)
    : on_register_(std::move(on_register)) {}

bool sni_watcher::publish(QDBusConnection& bus) {
    return bus.isConnected() &&
           bus.registerObject(watcher_path, this, QDBusConnection::ExportAllContents) &&
           bus.registerService(watcher_name);
}

void sni_watcher::withdraw(QDBusConnection& bus) {
    bus.unregisterService(watcher_name);
    bus.unregisterObject(watcher_path);
}

QStringList sni_watcher::items() const {
    QMutexLocker lock(&mutex_);
    return items_;
}

void sni_watcher::RegisterStatusNotifierItem(const QString& service) {
    {
        QMutexLocker lock(&mutex_);
        items_ << service;
    }
    if (on_register_) on_register_(service);
}

}  // namespace vorn::test
