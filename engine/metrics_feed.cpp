/*
 * Connects guard objects to one guard_metrics registry: watch records a guard's standing at once
 * and on every change, turns each finished cycle into cycle_figures, and drops its series when the
 * object is destroyed. The settings file path, captured once at watch time, keys the series.
 * start_metrics builds the feed before the endpoint, which serves the feed's registry.
 */
#include "engine/metrics_feed.h"

#include "engine/guard_object.h"
#include "engine/guard_registry.h"
#include "engine/guard_status.h"
#include "engine/settings.h"

#include <QDateTime>
#include <QTimeZone>

namespace vorn {

guard_labels labels_of(const guard_snapshot& snapshot) {
    const guard_status_row row = status_row_of(guard_name_of(snapshot.settings_file), snapshot);
    return {row.name.toStdString(), row.server.toStdString(), row.service.toStdString()};
}

// Reads the local count as UTC to recover its date and clock fields, then reads those fields in
// the system zone: at UTC+8, a value reading 12:00 becomes the epoch second of 04:00 UTC.
std::int64_t unix_time_of(std::int64_t local) {
    const QDateTime wall = QDateTime::fromSecsSinceEpoch(local, QTimeZone::utc());
    return QDateTime(wall.date(), wall.time(), QTimeZone::systemTimeZone()).toSecsSinceEpoch();
}

cycle_figures figures_of(const cycle_result& result, double seconds) {
    cycle_figures c;
    c.end = result.end;
    c.healthy = cycle_succeeded(result);
    c.restart_ran = result.restart_status.has_value();
    c.login_refused = result.login_refused;
    c.seconds = seconds;
    c.ended_unix = unix_time_of(result.ended);
    // Answers and names pair by index up to the shorter list; a check without a latency is left
    // out, and 250 ms becomes 0.25 s.
    for (std::size_t i = 0; i < result.answers.size() && i < result.check_names.size(); ++i) {
        if (const std::optional<int> ms = result.answers[i].latency_ms)
            c.checks.emplace_back(result.check_names[i], *ms / 1000.0);
    }
    return c;
}

std::optional<metrics_address> chosen_metrics_address(const std::optional<std::string>& given,
                                                      const QString& default_settings_file,
                                                      std::string* why) {
    // A given value wins outright; only without one is the default file read.
    if (given) return parse_metrics_address(*given, why);
    if (default_settings_file.isEmpty()) return std::nullopt;
    const QString kept = load_settings_file(default_settings_file).metrics.trimmed();
    if (kept.isEmpty()) return std::nullopt;
    return parse_metrics_address(kept.toStdString(), why);
}

metrics_feed::metrics_feed(QObject* parent) : QObject(parent) {}

metrics_feed::~metrics_feed() = default;

void metrics_feed::watch(guard_object* guard) {
    const std::string id = guard->snapshot().settings_file.toStdString();
    const auto stand = [this, guard, id] {
        const guard_snapshot& s = guard->snapshot();
        metrics_.guard_is(id, labels_of(s), s.paused, s.restarts_stopped);
    };
    stand();
    connect(guard, &guard_object::changed, this, stand);
    connect(guard, &guard_object::cycle_finished, this,
            [this, guard, id](const cycle_result& result, double seconds) {
                metrics_.cycle_ended(id, labels_of(guard->snapshot()), figures_of(result, seconds));
            });
    connect(guard, &QObject::destroyed, this, [this, id] { metrics_.forget(id); });
}

std::optional<metrics_service> start_metrics(const metrics_address& where, std::string* why) {
    metrics_service service;
    service.feed = std::make_unique<metrics_feed>();
    service.endpoint = metrics_endpoint::serve(where, service.feed->metrics(), why);
    if (!service.endpoint) return std::nullopt;
    return service;
}

}  // namespace vorn
