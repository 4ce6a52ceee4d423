#pragma once

#include "alert/channel_state.h"
#include "alert/delivery.h"
#include "alert/policy.h"
#include "alert/queue.h"
#include "engine/alert_settings.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

class result_mailbox;

// A guard's alerts to its chat, webhook and mail channels: it queues what the guard decided to
// send for every enabled channel, and sends the queue on a background task, never on the guard's
// thread. Retries wait on a timer for the queue's next attempt. Every line the sending produces
// goes to `log`.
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
    // Queues an alert of `kind` about `facts` for every enabled channel and sends it.
    // `ssh_password` is blotted out of anything sent.
    void send(alert_kind kind, const alert_facts& facts, const std::string& ssh_password);
    // Sends what is due, on a worker; returns at once.
    void send_due();

    const alert_settings& settings();
    // Writes `now` to conf.ini and the keyring and uses it from here on. Gives why conf.ini
    // could not be written, or empty.
    QString save(const alert_settings& now);

    QString queue_path() const;
    // How each channel's deliveries stand: its last delivery, what waits, its last error.
    std::vector<channel_state> channel_states() const;
    // Whether any channel's latest attempt failed.
    bool any_channel_failing() const;
    // How attempts are made; tests hand in their certificate authority here.
    delivery_options options;

    // True while a sending worker has not yet returned.
    static bool sending();

    Q_INVOKABLE void drain();

  signals:
    // A send ended and changed how a channel stands; `newly_failing` names the channels whose
    // latest attempt failed after they had worked (or were new), by their display names.
    void channels_changed(const QStringList& newly_failing);

  private:
    void schedule_retry();
    void take_up_states();

    QString conf_path_;
    log_line log_;
    bool started_ = false;
    alert_settings settings_;
    bool keyring_told_ = false;
    std::shared_ptr<alert_queue> queue_;
    std::shared_ptr<result_mailbox> mailbox_;
    QTimer retry_;  // "retry": runs send_due when the queue's next attempt falls due
    std::vector<channel_state> states_;  // as the last send left them
    bool busy_ = false;                  // a worker is sending
    bool again_ = false;                 // something was queued while it was
};

}  // namespace vorn
