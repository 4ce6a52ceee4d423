#pragma once

// The guards' figures for Prometheus: one registry per process, filled from the guards' cycles
// and states, and served on /metrics by an endpoint that exists only when the operator asked for
// one. Plain C++ over the exporter module (prometheus-cpp), loaded only then;
// engine/metrics_feed.h ties it to the guard objects.

#include "guard/cycle_end.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// The port Prometheus's exporter list gives this program's endpoint.
inline constexpr int default_metrics_port = 9464;

// Where /metrics is served: a numeric address and a port.
struct metrics_address {
    std::string host;  // "127.0.0.1", "::1", "0.0.0.0"...
    int port = default_metrics_port;
    bool loopback = true;  // only this machine can reach it

    // "127.0.0.1:9464", "[::1]:9464": as the web server binds it and Prometheus scrapes it.
    std::string text() const;
    bool operator==(const metrics_address&) const = default;
};

// "ADDRESS:PORT", "[IPV6]:PORT", ":PORT" or a bare "PORT"; without an address, 127.0.0.1. Only a
// numeric address (or "localhost") is taken, so what is bound is what was typed. None, with
// `why` (Chinese, for the operator) set, when it is not one.
std::optional<metrics_address> parse_metrics_address(std::string_view given, std::string* why);

// One guard as its series are labelled: never a secret.
struct guard_labels {
    std::string guard;    // the settings file's name without ".ini"
    std::string server;   // host:port as typed
    std::string service;  // the shown name or the unit; "-" for none
    bool operator==(const guard_labels&) const = default;
};

// What one cycle brought.
struct cycle_figures {
    cycle_end end = cycle_end::healthy;
    bool healthy = false;         // the cycle ended well (restarted or found healthy)
    bool restart_ran = false;     // a restart command was sent
    bool login_refused = false;   // the server refused the login
    double seconds = 0;           // from the cycle's start to its result
    std::int64_t ended_unix = 0;  // when it ended, seconds since the epoch
    // Each check that answered with its time: its name and seconds.
    std::vector<std::pair<std::string, double>> checks;
};

// The registry and the series of every guard of the process. Safe to scrape from the endpoint's
// threads while the guards' thread updates it. The exporter behind it is loaded when the first
// one is made; where it cannot be, the figures go nowhere and no endpoint serves them.
class guard_metrics {
  public:
    guard_metrics();
    ~guard_metrics();
    guard_metrics(const guard_metrics&) = delete;
    guard_metrics& operator=(const guard_metrics&) = delete;

    // The guard `id` (its settings file) stands so: its series exist from here on. New labels
    // (the server or service changed) start its series afresh under them.
    void guard_is(const std::string& id, const guard_labels& labels, bool paused,
                  bool restarts_stopped);
    // A cycle of guard `id` ended.
    void cycle_ended(const std::string& id, const guard_labels& labels, const cycle_figures& c);
    // The guard is gone: its series leave the exposition.
    void forget(const std::string& id);

  private:
    friend class metrics_endpoint;
    struct state;
    std::unique_ptr<state> state_;
};

// /metrics on one address, served from the web server's own threads while it lives.
class metrics_endpoint {
  public:
    // Binds `where` and serves `metrics`; none when it cannot (the exporter is missing, the
    // address is not this machine's, the port is taken), with `why` saying so in Chinese.
    static std::unique_ptr<metrics_endpoint> serve(const metrics_address& where,
                                                   const guard_metrics& metrics, std::string* why);
    ~metrics_endpoint();
    metrics_endpoint(const metrics_endpoint&) = delete;
    metrics_endpoint& operator=(const metrics_endpoint&) = delete;
    // The port it listens on.
    int port() const;

  private:
    struct server;
    explicit metrics_endpoint(std::unique_ptr<server> s);
    std::unique_ptr<server> server_;
};

}  // namespace vorn
