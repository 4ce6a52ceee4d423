#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorn {

// The metrics exporter as the program reaches it: prometheus-cpp's registry and its web server
// (civetweb) live in the module vorn-guard-metrics.so, loaded when the first registry is made
// (the operator asked for /metrics), not at start. What to expose and under which names stays
// with the program; the module only keeps series and serves them.

// A series' labels, name to value.
using metric_labels = std::map<std::string, std::string>;

enum class metric_kind { gauge, counter, histogram };

// What the module made, only ever handed back to it.
struct metric_registry;
struct metric_family;
struct metric_series;
struct metric_server;

// What the module hands the program; the entry point's number changes whenever this does.
// Series may be recorded from one thread while the server's threads read them.
struct metrics_functions {
    // A registry with no family yet; its families and their series go with it.
    metric_registry* (*new_registry)();
    void (*delete_registry)(metric_registry* registry);
    // A family named `name`; a histogram's series count into `buckets` (their upper bounds).
    metric_family* (*add_family)(metric_registry* registry, metric_kind kind,
                                 const std::string& name, const std::string& help,
                                 const std::vector<double>& buckets);
    // The family's series under `labels`, made when new; exposed until it is removed.
    metric_series* (*add_series)(metric_family* family, const metric_labels& labels);
    void (*remove_series)(metric_family* family, metric_series* series);
    // A gauge is set to `value`, a counter grows by it, a histogram observes it.
    void (*record)(metric_family* family, metric_series* series, double value);
    // /metrics of `registry` served at `address` ("127.0.0.1:9464", "[::1]:9464") from threads
    // of its own; none when the address cannot be bound.
    metric_server* (*serve)(const std::string& address, metric_registry* registry);
    void (*stop)(metric_server* server);
    int (*port)(const metric_server* server);
};

inline constexpr const char* metrics_module_file = "vorn-guard-metrics.so";
inline constexpr const char* metrics_module_entry = "vorn_metrics_functions_1";

// The module's functions, loaded at the first call; none when it cannot be loaded, with the
// reason in *why.
const metrics_functions* metrics_functions_on_demand(std::string* why);

}  // namespace vorn
