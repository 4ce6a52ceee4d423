#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vorn {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the GUI thread. The handler only writes the
// signal number into a socket pair (the one async-signal-safe hand-over); a QSocketNotifier reads
// it in the event loop and calls `on_signal` there, where closing the window is allowed.
// One instance at a time; its destructor puts the previous handlers back.
class shutdown_signals : public QObject {
    Q_OBJECT

  public:
    explicit shutdown_signals(std::function<void(int signal_number)> on_signal,
                              QObject* parent = nullptr);
    ~shutdown_signals() override;

    shutdown_signals(const shutdown_signals&) = delete;
    shutdown_signals& operator=(const shutdown_signals&) = delete;

  private:
    void deliver();

    std::function<void(int)> on_signal_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool installed_ = false;  // false: the signals keep their default action
};

}  // namespace vorn
