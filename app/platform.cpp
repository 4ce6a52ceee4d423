#include "app/platform.h"

#include "app/main_window.h"
#include "ui_main_window.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace vorn {
namespace {

platform_seams real_platform() {
    return platform_seams{
        .message_box = show_message_box,
        .now = local_now,
        .pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        .program_directory = [] { return QCoreApplication::applicationDirPath(); },
    };
}

main_window* g_window = nullptr;

// Lives for the whole process on the GUI thread, so a worker can always post to it, also after
// the window is gone.
QObject* dispatcher() {
    static QObject* object = [] {
        auto* o = new QObject;
        o->moveToThread(QCoreApplication::instance()->thread());
        return o;
    }();
    return object;
}

}  // namespace

platform_seams& platform() {
    static platform_seams seams = real_platform();
    return seams;
}

void reset_platform() { platform() = real_platform(); }

void show_message_box(const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"), text, QMessageBox::Ok,
                    g_window);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

date_time local_now() {
    // Read the local calendar and count it as if it were UTC: the guard works in local time.
    const QDateTime local = QDateTime::currentDateTime();
    return QDateTime(local.date(), local.time(), Qt::UTC).toSecsSinceEpoch();
}

QString format_clock(date_time t) {
    return QDateTime::fromSecsSinceEpoch(t, Qt::UTC).toString(QStringLiteral("HH:mm"));
}

main_window* current_window() { return g_window; }

void set_current_window(main_window* w) {
    dispatcher();  // make sure it exists before any worker needs it
    g_window = w;
}

Ui::main_window& controls() { return g_window->controls(); }

QTimer& countdown_timer() { return g_window->timer(); }

void set_timer_period(int ms) {
    if (g_window == nullptr) return;
    if (ms == 0) {
        g_window->timer().stop();
    } else {
        g_window->timer().start(ms);
    }
}

bool on_window_thread(const std::function<void()>& fn) {
    QObject* target = dispatcher();
    bool ran = false;
    auto guarded = [&] {
        if (g_window == nullptr) return;
        fn();
        ran = true;
    };
    if (QThread::currentThread() == target->thread()) {
        guarded();
    } else {
        QMetaObject::invokeMethod(target, guarded, Qt::BlockingQueuedConnection);
    }
    return ran;
}

}  // namespace vorn
