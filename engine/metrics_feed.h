#pragma once

// Ties the guard objects of a process to its figures for Prometheus, and starts the endpoint
// that serves them when the operator asked for one.

#include "engine/metrics.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace vorn {

class guard_object;
struct cycle_result;
struct guard_snapshot;

// How a snapshot's guard is labelled.
guard_labels labels_of(const guard_snapshot& snapshot);
// What a cycle brought, taking `seconds` as its length.
cycle_figures figures_of(const cycle_result& result, double seconds);
// A time of the guard's local calendar (date_time) as seconds since the epoch.
std::int64_t unix_time_of(std::int64_t local);

// The address /metrics is to be served on: `given` (--metrics) when there is one, else the
// `metrics` key of the default settings file's [confi]; none when neither asks for it. A value
// that is not an address gives none, with `why` set.
std::optional<metrics_address> chosen_metrics_address(const std::optional<std::string>& given,
                                                      const QString& default_settings_file,
                                                      std::string* why);

// The figures of every guard it is shown, kept as they change; forgets a guard when it goes.
class metrics_feed : public QObject {
    Q_OBJECT

  public:
    explicit metrics_feed(QObject* parent = nullptr);
    ~metrics_feed() override;

    const guard_metrics& metrics() const { return metrics_; }
    void watch(guard_object* guard);

  private:
    guard_metrics metrics_;
};

// A feed and its endpoint, for a process whose operator asked for /metrics. None when the
// endpoint cannot start on `where` (`why` says why, in Chinese): the guards go on without it.
struct metrics_service {
    std::unique_ptr<metrics_feed> feed;
    std::unique_ptr<metrics_endpoint> endpoint;
};
std::optional<metrics_service> start_metrics(const metrics_address& where, std::string* why);

}  // namespace vorn
