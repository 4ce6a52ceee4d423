// A StatusNotifierWatcher, the part of a panel that tray icons register with, for measuring the
// tray on a private session bus. Prints each item that registers, one line each, so the caller
// knows the icon is really there.

#include "support/sni_watcher.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    vorn::test::sni_watcher watcher([](const QString& service) {
        std::printf("registered %s\n", qPrintable(service));
        std::fflush(stdout);
    });
    if (!watcher.publish(bus)) {
        std::fputs("sni_watcher: cannot take org.kde.StatusNotifierWatcher on the session bus\n",
                   stderr);
        return 1;
    }
    std::puts("watching");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
