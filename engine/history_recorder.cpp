#include "engine/history_recorder.h"

#include "engine/background_task.h"
#include "engine/guard_seams.h"
#include "engine/outcome_code.h"
#include "engine/settings_location.h"
#include "history/store.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn {
namespace {

struct listener {
    QObject* owner;
    std::shared_ptr<result_mailbox> mailbox;
    std::function<void(const std::string&)> log;
};

struct recorder_state {
    std::mutex mutex;
    std::optional<QString> path_override;
    std::shared_ptr<history::store> store;
    std::vector<listener> listeners;
    // The store's "now": the newest cycle recorded, so a guard's clock and the store's pruning
    // always agree on what today is.
    std::shared_ptr<std::atomic<std::int64_t>> newest;
};

recorder_state& state() {
    // Never destroyed: a cycle may still arrive while static destructors run at the end.
    static recorder_state* s = new recorder_state;
    return *s;
}

// Said by the store on its writer thread; each guard hears it on its own.
void tell_listeners(const std::string& line) {
    recorder_state& s = state();
    std::lock_guard lock(s.mutex);
    // Through each guard's mailbox, whose lock hands the line over between the threads.
    for (const listener& l : s.listeners) l.mailbox->post([log = l.log, line] { log(line); });
}

// The step whose answer settled how the cycle ended.
const char* deciding_step(cycle_end end) {
    switch (end) {
        case cycle_end::restarted:
        case cycle_end::not_running_after_restart:
            return "is-active";
        case cycle_end::restart_failed:
            return "restart";
        case cycle_end::connection_failed:
            return "login";
        case cycle_end::poll_timed_out:
        case cycle_end::no_answer:
            return "count";
        case cycle_end::no_service:
            return "";
        case cycle_end::healthy:
        case cycle_end::check_warning:
        case cycle_end::check_failed:
            return "checks";
    }
    return "";
}

}  // namespace

QString choose_history_path(const QString& settings_file, const QString& program_dir,
                            const QString& data_home) {
    if (!settings_file.isEmpty() && !program_dir.isEmpty() &&
        QDir::cleanPath(QFileInfo(settings_file).absolutePath()) == QDir::cleanPath(program_dir)) {
        return QDir::cleanPath(program_dir) + QStringLiteral("/history.sqlite");
    }
    if (data_home.isEmpty()) return QString();
    return QDir::cleanPath(data_home) + QStringLiteral("/vorn-guard/history.sqlite");
}

QString history_path() {
    {
        recorder_state& s = state();
        std::lock_guard lock(s.mutex);
        if (s.path_override) return *s.path_override;
    }
    const QFileInfo here(program_directory());
    const QString dir = here.canonicalFilePath().isEmpty() ? QDir::cleanPath(here.filePath())
                                                           : here.canonicalFilePath();
    return choose_history_path(settings_path(), dir, user_data_home());
}

history::cycle_record history_record_of(const QString& guard, const QString& service,
                                        const cycle_result& result, bool paused) {
    history::cycle_record c;
    c.time = result.ended;
    c.guard = guard.toStdString();
    c.service = service.toStdString();
    c.outcome = std::string(outcome_code(result.end));
    c.outcome_text = outcome_text(result, paused);
    if (result.end == cycle_end::restarted) {
        c.outcome_level =
            brought_back(result) ? history::level::recovered : history::level::healthy;
    } else if (result.end == cycle_end::healthy) {
        c.outcome_level = history::level::healthy;
    } else {
        // A warning is not uptime: the service answered, but not as it should.
        c.outcome_level = history::level::failed;
    }
    c.decided_by = deciding_step(result.end);
    c.reason = result.reason;
    c.login_ms = result.login_ms;
    c.restarted = result.restart_status == 0;
    return c;
}

void record_in_history(history::cycle_record cycle) {
    const QString path = history_path();
    if (path.isEmpty()) return;
    recorder_state& s = state();
    // A store replaced by one at another path still writes what it holds as it ends, and may say
    // so through tell_listeners: it ends outside the lock.
    std::shared_ptr<history::store> replaced;
    {
        std::lock_guard lock(s.mutex);
        if (!s.store || s.store->path() != path.toStdString()) {
            replaced = std::move(s.store);
            QDir().mkpath(QFileInfo(path).absolutePath());
            s.newest = std::make_shared<std::atomic<std::int64_t>>(cycle.time);
            history::store_options options;
            options.now = [newest = s.newest] { return newest->load(); };
            options.report = tell_listeners;
            s.store = std::make_shared<history::store>(path.toStdString(), std::move(options));
        }
        std::int64_t seen = s.newest->load();
        while (cycle.time > seen && !s.newest->compare_exchange_weak(seen, cycle.time)) {
        }
        s.store->record(std::move(cycle));
    }
}

void join_history(QObject* owner, std::shared_ptr<result_mailbox> mailbox,
                  std::function<void(const std::string&)> log) {
    recorder_state& s = state();
    std::lock_guard lock(s.mutex);
    s.listeners.push_back({owner, std::move(mailbox), std::move(log)});
}

void leave_history(QObject* owner) {
    recorder_state& s = state();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.listeners, [owner](const listener& l) { return l.owner == owner; });
}

bool flush_history(std::chrono::milliseconds within) {
    std::shared_ptr<history::store> store;
    {
        recorder_state& s = state();
        std::lock_guard lock(s.mutex);
        store = s.store;
    }
    return store != nullptr && store->flush(within);
}

scoped_history_file::scoped_history_file(const QString& path) {
    recorder_state& s = state();
    std::lock_guard lock(s.mutex);
    previous_ = s.path_override;
    s.path_override = path;
}

scoped_history_file::~scoped_history_file() {
    recorder_state& s = state();
    std::lock_guard lock(s.mutex);
    s.path_override = previous_;
}

}  // namespace vorn
