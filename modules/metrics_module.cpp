// The metrics module: the one place that links prometheus-cpp (its core and its pull web server,
// civetweb). Loaded by the program when the operator asked for /metrics.
#include "modules/metrics_on_demand.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <exception>
#include <memory>

namespace vorn {

// Exactly one of the three family pointers is set by add_family, the one matching kind, and the
// others stay null. Each points into the prometheus-cpp registry, which owns the family, so it
// stays valid while that registry lives.
struct metric_family {
    metric_kind kind = metric_kind::gauge;
    prometheus::Family<prometheus::Gauge>* gauges = nullptr;
    prometheus::Family<prometheus::Counter>* counters = nullptr;
    prometheus::Family<prometheus::Histogram>* histograms = nullptr;
    // Kept because prometheus-cpp takes the bucket bounds each time a histogram series is added,
    // so every series of the family gets the same bounds.
    prometheus::Histogram::BucketBoundaries buckets;
};

struct metric_registry {
    // Shared with the web server, which only holds on to it while a scrape reads it.
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    // Each family sits behind a unique_ptr, so the pointer add_family hands out stays valid as the
    // vector grows.
    std::vector<std::unique_ptr<metric_family>> families;
};

// Owns the exporter's web server; deleting it through stop() ends that server and its threads.
struct metric_server {
    std::unique_ptr<prometheus::Exposer> exposer;
};

}  // namespace vorn

namespace {

using namespace vorn;

// A series is the prometheus-cpp object itself, of the type its family says.
template <typename T>
T* object_of(metric_series* series) {
    // A series pointer is the address of the prometheus-cpp object, so it must be cast back to the
    // type its own family's kind names.
    return reinterpret_cast<T*>(series);
}
template <typename T>
metric_series* series_of(T& object) {
    return reinterpret_cast<metric_series*>(&object);
}

metric_registry* new_registry() { return new metric_registry; }

void delete_registry(metric_registry* registry) { delete registry; }

metric_family* add_family(metric_registry* registry, metric_kind kind, const std::string& name,
                          const std::string& help, const std::vector<double>& buckets) {
    auto family = std::make_unique<metric_family>();
    family->kind = kind;
    prometheus::Registry& r = *registry->registry;
    switch (kind) {
        case metric_kind::gauge:
            // Register returns a reference to the family the registry keeps, so storing its
            // address is enough.
            family->gauges = &prometheus::BuildGauge().Name(name).Help(help).Register(r);
            break;
        case metric_kind::counter:
            family->counters = &prometheus::BuildCounter().Name(name).Help(help).Register(r);
            break;
        case metric_kind::histogram:
            family->histograms = &prometheus::BuildHistogram().Name(name).Help(help).Register(r);
            family->buckets = buckets;
            break;
    }
    registry->families.push_back(std::move(family));
    return registry->families.back().get();
}

metric_series* add_series(metric_family* family, const metric_labels& labels) {
    switch (family->kind) {
        case metric_kind::gauge:
            // Family::Add hands back the existing series when the labels match, so asking twice
            // with equal labels yields the same pointer.
            return series_of(family->gauges->Add(labels));
        case metric_kind::counter:
            return series_of(family->counters->Add(labels));
        case metric_kind::histogram:
            return series_of(family->histograms->Add(labels, family->buckets));
    }
    return nullptr;
}

void remove_series(metric_family* family, metric_series* series) {
    switch (family->kind) {
        case metric_kind::gauge:
            // The series must come from this family; after removal it is no longer exposed and its
            // pointer must not be used again.
            family->gauges->Remove(object_of<prometheus::Gauge>(series));
            break;
        case metric_kind::counter:
            family->counters->Remove(object_of<prometheus::Counter>(series));
            break;
        case metric_kind::histogram:
            family->histograms->Remove(object_of<prometheus::Histogram>(series));
            break;
    }
}

void record(metric_family* family, metric_series* series, double value) {
    switch (family->kind) {
        case metric_kind::gauge:
            object_of<prometheus::Gauge>(series)->Set(value);
            break;
        case metric_kind::counter:
            object_of<prometheus::Counter>(series)->Increment(value);
            break;
        case metric_kind::histogram:
            object_of<prometheus::Histogram>(series)->Observe(value);
            break;
    }
}

metric_server* serve(const std::string& address, metric_registry* registry) {
    auto server = std::make_unique<metric_server>();
    try {
        // The second argument is the number of server threads. The constructor throws when the
        // address cannot be bound; returning here lets the unique_ptr free the half-built server.
        server->exposer = std::make_unique<prometheus::Exposer>(address, 2);
    } catch (const std::exception&) {
        // The web server says no more than that it could not start: binding is what fails.
        return nullptr;
    }
    // The registry is added only once the server is running.
    server->exposer->RegisterCollectable(registry->registry);
    return server.release();
}

void stop(metric_server* server) { delete server; }

int port(const metric_server* server) {
    const std::vector<int> ports = server->exposer->GetListeningPorts();
    // With no listening port, 0 is returned.
    return ports.empty() ? 0 : ports.front();
}

// Positional: the order must follow the members of metrics_functions.
const metrics_functions functions{new_registry,  delete_registry, add_family, add_series,
                                  remove_series, record,          serve,      stop,
                                  port};

}  // namespace

// The program looks up this unmangled name (metrics_module_entry) after loading the module. The
// table it returns is static, so it lasts as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const vorn::metrics_functions*
vorn_metrics_functions_1() {
    return &functions;
}
