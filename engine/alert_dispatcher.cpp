/*
 * Queues alerts for the enabled channels of one settings file and sends them on a background task,
 * with the worker's result coming back through a mailbox. start_up runs once, on the first call to
 * send, send_due, settings or save; it loads the settings and the stored queue, records how the
 * channels stand, then sends. send_due keeps at most one worker running, and a call made while one
 * runs sets again_. When the worker finishes, take_up_states compares the channel states and emits
 * channels_changed, and either another send or the retry timer follows.
 */
#include "engine/alert_dispatcher.h"

#include "alert/dispatch.h"
#include "engine/background_task.h"
#include "engine/guard_seams.h"
#include "engine/settings_location.h"
#include "guard/schedule.h"

#include <QFileInfo>

#include <algorithm>

namespace vorn {
alert_dispatcher::alert_dispatcher(QString conf_path, log_line log, QObject* parent)
    : QObject(parent),
      conf_path_(std::move(conf_path)),
      log_(std::move(log)),
      mailbox_(std::make_shared<result_mailbox>(this)) {
    retry_.setObjectName(QStringLiteral("retry"));
    retry_.setParent(this);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] { send_due(); });
}

alert_dispatcher::~alert_dispatcher() {
    // A worker still sending keeps the queue alive and records its outcome in the file.
    mailbox_->close();
}

QString alert_dispatcher::queue_path() const {
    // One queue per settings file, also for guards whose files share a directory.
    return queue_path_for(conf_path_);
}

bool alert_dispatcher::sending() { return background_tasks_running(task_kind::alert_send) > 0; }

void alert_dispatcher::start_up() {
    if (started_) return;
    started_ = true;
    const alert_settings_read read = load_alert_settings(conf_path_);
    settings_ = read.settings;
    // If the keyring gave no answer, keyring_told_ starts true, so save never logs its keyring
    // notice.
    keyring_told_ = !read.keyring_answers;
    if (!read.notice.isEmpty()) log_(read.notice.toStdString());
    // The clock as installed now: the worker reads it without going through the seams.
    queue_ = std::make_shared<alert_queue>(queue_path().toStdString(), guard_seams().now);
    // With no settings path the queue is created but never loaded, and send_due returns at once,
    // so nothing is ever sent.
    if (conf_path_.isEmpty()) return;
    for (const std::string& line : queue_->load()) log_(line);
    // How the channels stood when the last run ended; a channel already failing then is not
    // new news.
    states_ = channel_states();
    send_due();
}

void alert_dispatcher::send(alert_kind kind, const alert_facts& facts,
                            const std::string& ssh_password) {
    start_up();
    std::vector<std::string> ids;
    for (const channel& c : settings_.channels) {
        if (c.enabled) ids.push_back(c.id);
    }
    // With no enabled channel, nothing is queued and no send starts.
    if (ids.empty()) return;
    for (const std::string& line : queue_->add(compose_alert(kind, facts, {ssh_password}), ids)) {
        log_(line);
    }
    send_due();
}

void alert_dispatcher::send_due() {
    start_up();
    if (!queue_ || conf_path_.isEmpty()) return;
    // Only one worker at a time; the flag makes the finishing handler call send_due again instead
    // of arming the retry timer.
    if (busy_) {
        again_ = true;
        return;
    }
    if (queue_->entries().empty()) return;
    busy_ = true;
    // Everything the worker uses is its own: the queue shared, the channels and options copied.
    run_in_background<std::vector<std::string>>(
        task_kind::alert_send,
        [queue = queue_, channels = settings_.channels, opts = options] {
            // Looks up ids in the copied channels only, so a channel id that is not among them
            // gives nullopt.
            const channel_lookup lookup =
                [&channels](const std::string& id) -> std::optional<channel> {
                for (const channel& c : channels) {
                    if (c.id == id) return c;
                }
                return std::nullopt;
            };
            return deliver_due(*queue, lookup, [&opts](const alert& a, const channel& c) {
                return deliver(a, c, opts);
            });
        },
        // `this` is only touched on the window's thread, through a mailbox it closes when it goes.
        mailbox_,
        [this](const std::vector<std::string>& lines) {
            for (const std::string& line : lines) log_(line);
            // busy_ must be cleared before the send_due below, or that call would only set again_
            // and no worker would start.
            busy_ = false;
            take_up_states();
            if (std::exchange(again_, false)) {
                send_due();
            } else {
                schedule_retry();
            }
        });
}

std::vector<channel_state> alert_dispatcher::channel_states() const {
    return queue_ ? vorn::channel_states(*queue_) : std::vector<channel_state>{};
}

bool alert_dispatcher::any_channel_failing() const {
    return std::any_of(states_.begin(), states_.end(),
                       [](const channel_state& s) { return s.failing; });
}

void alert_dispatcher::take_up_states() {
    std::vector<channel_state> now = channel_states();
    // If the states are unchanged, no signal is emitted.
    if (now == states_) return;
    QStringList newly;
    for (const std::string& id : started_failing(states_, now)) {
        QString name = QString::fromStdString(id);
        for (const channel& c : settings_.channels) {
            // The display name falls back to the id when no channel has that id or its name is
            // empty.
            if (c.id == id && !c.name.empty()) name = QString::fromStdString(c.name);
        }
        newly << name;
    }
    states_ = std::move(now);
    emit channels_changed(newly);
}

void alert_dispatcher::schedule_retry() {
    const std::optional<std::int64_t> next = queue_->next_attempt_at();
    if (!next) {
        retry_.stop();
        return;
    }
    // If the next attempt is 30 s away, the timer fires after 30100 ms; one already past gives 0
    // and fires after 100 ms, and the clamp caps longer waits at longest_retry_pause.
    const std::int64_t wait =
        std::clamp<std::int64_t>(*next - guard_seams().now(), 0, longest_retry_pause);
    retry_.start(static_cast<int>(wait * 1000 + 100));
}

void alert_dispatcher::drain() {
    // Runs every callback the mailbox has collected, such as send_due's finishing handler, on the
    // thread that calls drain.
    for (const std::function<void()>& deliver : mailbox_->take_all()) deliver();
}

const alert_settings& alert_dispatcher::settings() {
    start_up();
    return settings_;
}

QString alert_dispatcher::save(const alert_settings& now) {
    start_up();
    const alert_settings_saved saved = save_alert_settings(conf_path_, settings_, now);
    // If the write fails, settings_ keeps its old values and nothing is sent.
    if (!saved.problem.isEmpty()) return saved.problem;
    settings_ = now;
    log_("alert channels saved: " + std::to_string(now.channels.size()) + ", reminder every " +
         std::to_string(now.reminder_hours) + " h");
    // Said once, like the SSH password's.
    if (!saved.notice.isEmpty() && !keyring_told_) {
        keyring_told_ = true;
        log_(saved.notice.toStdString());
    }
    send_due();
    return QString();
}

}  // namespace vorn
