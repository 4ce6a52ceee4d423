#include "engine/metrics.h"

#include "engine/outcome_code.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>

namespace vorn {
namespace {

// Every ending a cycle that guarded something can have; each is a series of the last outcome.
constexpr std::array<cycle_end, 9> outcomes{
    cycle_end::healthy,           cycle_end::restarted,      cycle_end::check_warning,
    cycle_end::check_failed,      cycle_end::restart_failed, cycle_end::not_running_after_restart,
    cycle_end::connection_failed, cycle_end::poll_timed_out, cycle_end::no_answer};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<int> port_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

prometheus::Labels labels_of(const guard_labels& l) {
    return {{"guard", l.guard}, {"server", l.server}, {"service", l.service}};
}

prometheus::Labels with(prometheus::Labels labels, const std::string& name,
                        const std::string& value) {
    labels.emplace(name, value);
    return labels;
}

const prometheus::Histogram::BucketBoundaries& cycle_buckets() {
    // A cycle is a login, a few commands and perhaps a restart with its grace time.
    static const prometheus::Histogram::BucketBoundaries b{0.25, 0.5, 1,  2,   5,  10,
                                                           20,   30,  60, 120, 300};
    return b;
}

const prometheus::Histogram::BucketBoundaries& check_buckets() {
    // A check is held to at most ten seconds.
    static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10};
    return b;
}

}  // namespace

std::string metrics_address::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? '[' + host + ']' : host) + ':' + std::to_string(port);
}

std::optional<metrics_address> parse_metrics_address(std::string_view given, std::string* why) {
    const auto refuse = [&](const std::string& reason) -> std::optional<metrics_address> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    const std::string_view text = trimmed(given);
    const std::string shown = "“" + std::string(text) + "”";
    if (text.empty())
        return refuse("指标地址为空：请写端口（如 9464）或 地址:端口（如 127.0.0.1:9464）");
    std::string_view host;
    std::string_view port_text = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.starts_with('[')) {
            if (!host.ends_with(']'))
                return refuse("指标地址 " + shown + " 的 IPv6 地址缺少“]”：请写成 [::1]:9464");
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string_view::npos) {
            return refuse("指标地址 " + shown + " 中的 IPv6 地址须放在方括号里：请写成 [::1]:9464");
        }
    }
    const std::optional<int> port = port_of(port_text);
    if (!port) {
        return refuse("指标地址 " + shown + " 的端口不是 1 到 65535 之间的数字：请写成 " +
                      "127.0.0.1:9464");
    }
    metrics_address where;
    where.port = *port;
    if (host.empty() || host == "localhost") {
        where.host = "127.0.0.1";
        where.loopback = true;
        return where;
    }
    where.host = std::string(host);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, where.host.c_str(), &v4) == 1) {
        where.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, where.host.c_str(), &v6) == 1) {
        where.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
        return refuse("指标地址 " + shown +
                      " 不是数字形式的 IP 地址：请写本机的地址（如 127.0.0.1 或 0.0.0.0）和端口");
    }
    return where;
}

// One guard's series under its current labels. Those that say what the last cycle found come
// with its first cycle, so a guard not checked yet is neither up nor down.
struct guard_metrics::series {
    guard_labels labels;
    prometheus::Gauge* failed_in_row = nullptr;
    prometheus::Gauge* paused = nullptr;
    prometheus::Gauge* restarts_stopped = nullptr;
    prometheus::Counter* restarts = nullptr;
    prometheus::Counter* login_failures = nullptr;
    prometheus::Histogram* cycle_seconds = nullptr;
    prometheus::Gauge* up = nullptr;
    prometheus::Gauge* last_check = nullptr;
    std::vector<std::pair<cycle_end, prometheus::Gauge*>> last_outcome;
    std::map<cycle_end, prometheus::Counter*> cycles;
    std::map<std::string, prometheus::Histogram*> checks;
};

guard_metrics::guard_metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      up_(prometheus::BuildGauge()
              .Name("vorn_guard_up")
              .Help("1 while the guard's last cycle ended healthy, 0 after a failed one")
              .Register(*registry_)),
      last_check_(prometheus::BuildGauge()
                      .Name("vorn_guard_last_check_timestamp_seconds")
                      .Help("When the guard's last cycle ended, in seconds since the epoch")
                      .Register(*registry_)),
      last_outcome_(prometheus::BuildGauge()
                        .Name("vorn_guard_last_outcome")
                        .Help("1 for the outcome of the guard's last cycle, 0 for every other")
                        .Register(*registry_)),
      failed_in_row_(prometheus::BuildGauge()
                         .Name("vorn_guard_consecutive_failed_cycles")
                         .Help("Cycles in a row that ended in a failure, 0 after a healthy one")
                         .Register(*registry_)),
      paused_(prometheus::BuildGauge()
                  .Name("vorn_guard_paused")
                  .Help("1 while the guard is stopped after refused logins in a row")
                  .Register(*registry_)),
      restarts_stopped_(prometheus::BuildGauge()
                            .Name("vorn_guard_restarts_stopped")
                            .Help("1 while the restart budget is spent: checks go on, restarts "
                                  "do not")
                            .Register(*registry_)),
      cycles_(prometheus::BuildCounter()
                  .Name("vorn_guard_cycles_total")
                  .Help("Cycles the guard ran, by outcome")
                  .Register(*registry_)),
      restarts_(prometheus::BuildCounter()
                    .Name("vorn_guard_restarts_total")
                    .Help("Restart commands the guard sent to the service")
                    .Register(*registry_)),
      login_failures_(prometheus::BuildCounter()
                          .Name("vorn_guard_login_failures_total")
                          .Help("Logins the server refused")
                          .Register(*registry_)),
      cycle_seconds_(prometheus::BuildHistogram()
                         .Name("vorn_guard_cycle_duration_seconds")
                         .Help("How long a cycle ran, from its start to its result")
                         .Register(*registry_)),
      check_seconds_(prometheus::BuildHistogram()
                         .Name("vorn_guard_check_duration_seconds")
                         .Help("How long a check took to answer, by check")
                         .Register(*registry_)) {}

guard_metrics::~guard_metrics() = default;

void guard_metrics::remove(series& s) {
    failed_in_row_.Remove(s.failed_in_row);
    paused_.Remove(s.paused);
    restarts_stopped_.Remove(s.restarts_stopped);
    restarts_.Remove(s.restarts);
    login_failures_.Remove(s.login_failures);
    cycle_seconds_.Remove(s.cycle_seconds);
    if (s.up != nullptr) up_.Remove(s.up);
    if (s.last_check != nullptr) last_check_.Remove(s.last_check);
    for (const auto& [end, gauge] : s.last_outcome) last_outcome_.Remove(gauge);
    for (const auto& [end, counter] : s.cycles) cycles_.Remove(counter);
    for (const auto& [name, histogram] : s.checks) check_seconds_.Remove(histogram);
}

guard_metrics::series& guard_metrics::series_of(const std::string& id, const guard_labels& labels) {
    std::unique_ptr<series>& s = guards_[id];
    if (s && s->labels == labels) return *s;
    if (s) remove(*s);
    s = std::make_unique<series>();
    s->labels = labels;
    const prometheus::Labels l = labels_of(labels);
    s->failed_in_row = &failed_in_row_.Add(l);
    s->paused = &paused_.Add(l);
    s->restarts_stopped = &restarts_stopped_.Add(l);
    s->restarts = &restarts_.Add(l);
    s->login_failures = &login_failures_.Add(l);
    s->cycle_seconds = &cycle_seconds_.Add(l, cycle_buckets());
    return *s;
}

void guard_metrics::guard_is(const std::string& id, const guard_labels& labels, bool paused,
                             bool restarts_stopped) {
    series& s = series_of(id, labels);
    s.paused->Set(paused ? 1 : 0);
    s.restarts_stopped->Set(restarts_stopped ? 1 : 0);
}

void guard_metrics::cycle_ended(const std::string& id, const guard_labels& labels,
                                const cycle_figures& c) {
    series& s = series_of(id, labels);
    const prometheus::Labels l = labels_of(labels);
    if (s.up == nullptr) {
        s.up = &up_.Add(l);
        s.last_check = &last_check_.Add(l);
        for (const cycle_end end : outcomes)
            s.last_outcome.emplace_back(
                end, &last_outcome_.Add(with(l, "outcome", std::string(outcome_code(end)))));
    }
    s.up->Set(c.healthy ? 1 : 0);
    s.last_check->Set(static_cast<double>(c.ended_unix));
    for (const auto& [end, gauge] : s.last_outcome) gauge->Set(end == c.end ? 1 : 0);
    prometheus::Counter*& cycles = s.cycles[c.end];
    if (cycles == nullptr)
        cycles = &cycles_.Add(with(l, "outcome", std::string(outcome_code(c.end))));
    cycles->Increment();
    if (c.healthy) {
        s.failed_in_row->Set(0);
    } else {
        s.failed_in_row->Increment();
    }
    if (c.restart_ran) s.restarts->Increment();
    if (c.login_refused) s.login_failures->Increment();
    s.cycle_seconds->Observe(c.seconds);
    for (const auto& [name, seconds] : c.checks) {
        prometheus::Histogram*& h = s.checks[name];
        if (h == nullptr) h = &check_seconds_.Add(with(l, "check", name), check_buckets());
        h->Observe(seconds);
    }
}

void guard_metrics::forget(const std::string& id) {
    const auto found = guards_.find(id);
    if (found == guards_.end()) return;
    remove(*found->second);
    guards_.erase(found);
}

metrics_endpoint::metrics_endpoint(std::unique_ptr<prometheus::Exposer> exposer)
    : exposer_(std::move(exposer)) {}

metrics_endpoint::~metrics_endpoint() = default;

std::unique_ptr<metrics_endpoint> metrics_endpoint::serve(const metrics_address& where,
                                                          const guard_metrics& metrics,
                                                          std::string* why) {
    std::unique_ptr<prometheus::Exposer> exposer;
    try {
        exposer = std::make_unique<prometheus::Exposer>(where.text(), 2);
    } catch (const std::exception&) {
        // The web server says no more than that it could not start: binding is what fails.
        if (why != nullptr) {
            *why = "无法在 " + where.text() +
                   " 提供指标：端口已被占用，或该地址不属于本机；请换一个端口或地址"
                   "（--metrics 或设置文件 [confi] 中的 metrics），守护照常进行";
        }
        return nullptr;
    }
    exposer->RegisterCollectable(metrics.registry());
    return std::unique_ptr<metrics_endpoint>(new metrics_endpoint(std::move(exposer)));
}

int metrics_endpoint::port() const {
    const std::vector<int> ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

}  // namespace vorn
