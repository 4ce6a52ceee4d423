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
#include <condition_variable>
#include <deque>
#include <mutex>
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

// A task the worker hands to the window's thread, and waits for.
struct window_task {
    const std::function<void()>* fn;
    bool ran = false;
    bool done = false;
};

// Runs handed-over tasks on the GUI thread. It lives for the whole process, so a worker can
// always post to it, also after the window is gone. Tasks travel through a standard mutex rather
// than inside the posted event, so every write on either side is ordered before the other side
// reads it, in a way the thread sanitizer can check too.
class window_dispatcher : public QObject {
    Q_OBJECT

public:
    void run(window_task& task) {
        std::unique_lock lock(mutex_);
        pending_.push_back(&task);
        QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
        finished_.wait(lock, [&] { return task.done; });
    }

    Q_INVOKABLE void drain() {
        std::unique_lock lock(mutex_);
        while (!pending_.empty()) {
            window_task* task = pending_.front();
            pending_.pop_front();
            lock.unlock();
            if (g_window != nullptr) {
                (*task->fn)();
                task->ran = true;
            }
            lock.lock();
            task->done = true;
        }
        finished_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<window_task*> pending_;
};

window_dispatcher* dispatcher() {
    static window_dispatcher* object = [] {
        auto* d = new window_dispatcher;
        d->moveToThread(QCoreApplication::instance()->thread());
        return d;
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
    // Wide enough that the frame shows the title beside its buttons even for a short message.
    box.setStyleSheet(QStringLiteral("QLabel { min-width: 9em; }"));
    box.exec();
}

date_time local_now() {
    // Read the local calendar and count it as if it were UTC: the guard works in local time.
    const QDateTime local = QDateTime::currentDateTime();
    return QDateTime(local.date(), local.time(), Qt::UTC).toSecsSinceEpoch();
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
    window_dispatcher* target = dispatcher();
    if (QThread::currentThread() == target->thread()) {
        if (g_window == nullptr) return false;
        fn();
        return true;
    }
    window_task task{&fn};
    target->run(task);
    return task.ran;
}

}  // namespace vorn

#include "platform.moc"
