#pragma once

// What Prometheus needs to watch this user's guards: the scrape of their /metrics, the alert
// rules on those figures, and the guards' checks from this machine as blackbox_exporter targets.

#include "engine/metrics.h"

#include <QString>
#include <QStringList>

#include <string>

namespace vorn {

// One HTTP check from this machine, as blackbox_exporter probes it.
struct probe_target {
    std::string url;  // without user or password
    guard_labels labels;
    std::string check;
};

// The files, by name, and their text.
struct prometheus_files {
    std::string config;   // prometheus.yml
    std::string rules;    // vorn-guard-rules.yml
    std::string targets;  // vorn-guard-blackbox.json (file_sd)
};

inline constexpr const char* prometheus_config_name = "prometheus.yml";
inline constexpr const char* prometheus_rules_name = "vorn-guard-rules.yml";
inline constexpr const char* prometheus_targets_name = "vorn-guard-blackbox.json";
// Failed cycles in a row after which a guard's service counts as down.
inline constexpr int down_after_cycles = 3;

// The address Prometheus scrapes for an endpoint bound to `where`: a wildcard bind is reached by
// this machine's name.
std::string scrape_target_of(const metrics_address& where, const std::string& host_name);

prometheus_files prometheus_files_for(const std::string& scrape_target,
                                      const std::vector<probe_target>& probes);

// The http_here checks of the guards in `settings_files`, their addresses without userinfo.
std::vector<probe_target> probe_targets_of(const QStringList& settings_files);

// Writes the three files into `dir` (made when missing), each replaced whole or not at all;
// why it failed, or empty.
QString write_prometheus_files(const QString& dir, const prometheus_files& files);

}  // namespace vorn
