#pragma once

#include "alert/delivery.h"
#include "alert/policy.h"
#include "alert/queue.h"
#include "app/alert_settings.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

class result_mailbox;

// The window's side of the alerts: it judges each cycle's outcome by the alert policy, queues
// what is due for every enabled channel, and sends the queue on a worker thread, never on the
// window's. Retries wait on a timer for the queue's next attempt; a second timer looks for a
// reminder while a failure lasts. Every line the sending produces goes to `log`.
class alert_dispatcher : public QObject {
    Q_OBJECT

  public:
    using log_line = std::function<void(const std::string&)>;

    // Alerts wait in the queue beside conf_path (queue_path_for).
    alert_dispatcher(QString conf_path, log_line log, QObject* parent = nullptr);
    ~alert_dispatcher() override;

    // Reads the channels (their secrets from the keyring) and the queue left by an earlier run,
    // and sends what waits. Runs once; everything below runs it first.
    void start_up();
    // The guard was started: its first outcome is judged on its own.
    void armed();
    // A cycle ended. `ssh_password` is blotted out of anything sent.
    void outcome(bool success, const alert_facts& facts, const std::string& ssh_password);
    // Sends what is due, on a worker; returns at once.
    void send_due();
    // Looks whether a reminder is due while the failure lasts.
    void check_reminder();

    const alert_settings& settings();
    // Writes `now` to conf.ini and the keyring and uses it from here on. Gives why conf.ini
    // could not be written, or empty.
    QString save(const alert_settings& now);

    QString queue_path() const;
    // Runs send_due when the queue's next attempt falls due.
    const QTimer& retry_timer() const { return retry_; }
    // How attempts are made; tests hand in their certificate authority here.
    delivery_options options;
    // True while alerts are muted: what falls due then is dropped with a log line, not queued,
    // so the channels stay quiet for the mute and the next change after it goes out.
    std::function<bool()> held_back;

    // True while a sending worker has not yet returned.
    static bool sending();

    Q_INVOKABLE void drain();

  private:
    void schedule_retry();

    QString conf_path_;
    log_line log_;
    bool started_ = false;
    alert_settings settings_;
    bool keyring_told_ = false;
    std::shared_ptr<alert_queue> queue_;
    std::shared_ptr<result_mailbox> mailbox_;
    QTimer retry_;
    QTimer reminder_;
    outcome_memory memory_;
    std::optional<alert_facts> failure_;  // the facts of the failure that lasts, for reminders
    std::string password_;
    bool busy_ = false;   // a worker is sending
    bool again_ = false;  // something was queued while it was
};

}  // namespace vorn
