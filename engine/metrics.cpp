/*
 * Parses the address the metrics are served on, keeps every guard's series in an exporter that is
 * loaded on demand, and serves them. guard_metrics owns a state that loads the exporter's function
 * table once and creates all families in one registry. guard_is and cycle_ended reach a guard's
 * series through series_of, which builds them on first use and rebuilds them when the labels
 * change; forget removes them. metrics_endpoint::serve starts the exporter's web server over that
 * same registry. Without the exporter, every guard_metrics call does nothing and serve refuses
 * with the load error.
 */
#include "engine/metrics.h"

#include "engine/outcome_code.h"
#include "modules/metrics_on_demand.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <vector>

namespace vorn {
namespace {

// Every ending a cycle that guarded something can have; each is a series of the last outcome.
constexpr std::array<cycle_end, 9> outcomes{
    cycle_end::healthy,           cycle_end::restarted,      cycle_end::check_warning,
    cycle_end::check_failed,      cycle_end::restart_failed, cycle_end::not_running_after_restart,
    cycle_end::connection_failed, cycle_end::poll_timed_out, cycle_end::no_answer};

// Only spaces and tabs are stripped, at both ends.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The length check allows at most five digits. from_chars takes no plus sign, and a minus sign
// parses but then fails the range check, so "-1" and "+80" are refused, while "09464" gives 9464.
std::optional<int> port_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

metric_labels labels_of(const guard_labels& l) {
    return {{"guard", l.guard}, {"server", l.server}, {"service", l.service}};
}

// Takes the labels by value and returns that copy with one label added. emplace leaves an existing
// label of the same name unchanged.
metric_labels with(metric_labels labels, const std::string& name, const std::string& value) {
    labels.emplace(name, value);
    return labels;
}

// A cycle is a login, a few commands and perhaps a restart with its grace time.
const std::vector<double> cycle_buckets{0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300};
// A check is held to at most ten seconds.
const std::vector<double> check_buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// One guard's series under its current labels. Those that say what the last cycle found come
// with its first cycle, so a guard not checked yet is neither up nor down.
struct guard_series {
    guard_labels labels;
    metric_series* failed_in_row = nullptr;
    metric_series* paused = nullptr;
    metric_series* restarts_stopped = nullptr;
    metric_series* restarts = nullptr;
    metric_series* login_failures = nullptr;
    metric_series* cycle_seconds = nullptr;
    metric_series* up = nullptr;
    metric_series* last_check = nullptr;
    // Holds one gauge per entry of outcomes, added in that same order on the guard's first cycle.
    std::vector<std::pair<cycle_end, metric_series*>> last_outcome;
    std::map<cycle_end, metric_series*> cycles;
    std::map<std::string, metric_series*> checks;
    // Counted here and written whole to failed_in_row after each cycle.
    double failed_cycles = 0;  // what failed_in_row shows
};

}  // namespace

// A host that holds a colon is IPv6 and gets its brackets back. So "[::1]:9464" parses to host ::1
// and prints again as [::1]:9464.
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
    // The last colon splits host from port, so an IPv6 host must be bracketed. "[::1]:9464" gives
    // host ::1 and "::1:9464" is refused. A bare "9464" or ":9464" leaves the host empty.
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

// The exporter's registry and families, or nothing but the reason when it cannot be loaded.
struct guard_metrics::state {
    const metrics_functions* f = nullptr;
    std::string why;  // with no functions: why the exporter could not be loaded
    metric_registry* registry = nullptr;
    metric_family* up = nullptr;
    metric_family* last_check = nullptr;
    metric_family* last_outcome = nullptr;
    metric_family* failed_in_row = nullptr;
    metric_family* paused = nullptr;
    metric_family* restarts_stopped = nullptr;
    metric_family* cycles = nullptr;
    metric_family* restarts = nullptr;
    metric_family* login_failures = nullptr;
    metric_family* cycle_seconds = nullptr;
    metric_family* check_seconds = nullptr;
    std::map<std::string, std::unique_ptr<guard_series>> guards;

    // If the load fails, f stays null, why holds the reason and every family stays null. The
    // destructor and every public call check f first.
    state() {
        f = metrics_functions_on_demand(&why);
        if (f == nullptr) return;
        registry = f->new_registry();
        const auto family = [this](metric_kind kind, const char* name, const char* help,
                                   const std::vector<double>& buckets = {}) {
            return f->add_family(registry, kind, name, help, buckets);
        };
        using enum metric_kind;
        up = family(gauge, "vorn_guard_up",
                    "1 while the guard's last cycle ended healthy, 0 after a failed one");
        last_check = family(gauge, "vorn_guard_last_check_timestamp_seconds",
                            "When the guard's last cycle ended, in seconds since the epoch");
        last_outcome = family(gauge, "vorn_guard_last_outcome",
                              "1 for the outcome of the guard's last cycle, 0 for every other");
        failed_in_row = family(gauge, "vorn_guard_consecutive_failed_cycles",
                               "Cycles in a row that ended in a failure, 0 after a healthy one");
        paused = family(gauge, "vorn_guard_paused",
                        "1 while the guard is stopped after refused logins in a row");
        restarts_stopped =
            family(gauge, "vorn_guard_restarts_stopped",
                   "1 while the restart budget is spent: checks go on, restarts do not");
        cycles = family(counter, "vorn_guard_cycles_total", "Cycles the guard ran, by outcome");
        restarts = family(counter, "vorn_guard_restarts_total",
                          "Restart commands the guard sent to the service");
        login_failures =
            family(counter, "vorn_guard_login_failures_total", "Logins the server refused");
        cycle_seconds = family(histogram, "vorn_guard_cycle_duration_seconds",
                               "How long a cycle ran, from its start to its result", cycle_buckets);
        check_seconds = family(histogram, "vorn_guard_check_duration_seconds",
                               "How long a check took to answer, by check", check_buckets);
    }
    ~state() {
        if (f != nullptr) f->delete_registry(registry);
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    void set(metric_family* family, metric_series* series, double value) const {
        f->record(family, series, value);
    }

    // The six series made with the guard are always removed. up, last_check and the per-outcome
    // and per-check series are removed only where they were made, since they are added later.
    void remove(const guard_series& s) const {
        const std::pair<metric_family*, metric_series*> always[] = {
            {failed_in_row, s.failed_in_row},       {paused, s.paused},
            {restarts_stopped, s.restarts_stopped}, {restarts, s.restarts},
            {login_failures, s.login_failures},     {cycle_seconds, s.cycle_seconds}};
        for (const auto& [family, series] : always) f->remove_series(family, series);
        if (s.up != nullptr) f->remove_series(up, s.up);
        if (s.last_check != nullptr) f->remove_series(last_check, s.last_check);
        for (const auto& [end, gauge] : s.last_outcome) f->remove_series(last_outcome, gauge);
        for (const auto& [end, counter] : s.cycles) f->remove_series(cycles, counter);
        for (const auto& [name, h] : s.checks) f->remove_series(check_seconds, h);
    }

    // guards[id] makes an empty slot for a new id. Same labels reuse the series. Changed labels,
    // such as a new server name, drop every old series and start fresh, so failed_cycles returns
    // to 0 and up is absent until the next cycle.
    guard_series& series_of(const std::string& id, const guard_labels& labels) {
        std::unique_ptr<guard_series>& s = guards[id];
        if (s && s->labels == labels) return *s;
        if (s) remove(*s);
        s = std::make_unique<guard_series>();
        s->labels = labels;
        const metric_labels l = labels_of(labels);
        s->failed_in_row = f->add_series(failed_in_row, l);
        s->paused = f->add_series(paused, l);
        s->restarts_stopped = f->add_series(restarts_stopped, l);
        s->restarts = f->add_series(restarts, l);
        s->login_failures = f->add_series(login_failures, l);
        s->cycle_seconds = f->add_series(cycle_seconds, l);
        return *s;
    }
};

guard_metrics::guard_metrics() : state_(std::make_unique<state>()) {}

guard_metrics::~guard_metrics() = default;

void guard_metrics::guard_is(const std::string& id, const guard_labels& labels, bool paused,
                             bool restarts_stopped) {
    state& m = *state_;
    // Without the exporter, guards stays empty, which is also why forget can run without checking
    // f.
    if (m.f == nullptr) return;
    guard_series& s = m.series_of(id, labels);
    m.set(m.paused, s.paused, paused ? 1 : 0);
    m.set(m.restarts_stopped, s.restarts_stopped, restarts_stopped ? 1 : 0);
}

void guard_metrics::cycle_ended(const std::string& id, const guard_labels& labels,
                                const cycle_figures& c) {
    state& m = *state_;
    if (m.f == nullptr) return;
    guard_series& s = m.series_of(id, labels);
    const metric_labels l = labels_of(labels);
    // The first cycle adds up, last_check and one last_outcome gauge for each of the nine
    // outcomes, so a guard not yet checked shows none of them.
    if (s.up == nullptr) {
        s.up = m.f->add_series(m.up, l);
        s.last_check = m.f->add_series(m.last_check, l);
        for (const cycle_end end : outcomes) {
            s.last_outcome.emplace_back(
                end, m.f->add_series(m.last_outcome,
                                     with(l, "outcome", std::string(outcome_code(end)))));
        }
    }
    m.set(m.up, s.up, c.healthy ? 1 : 0);
    m.set(m.last_check, s.last_check, static_cast<double>(c.ended_unix));
    // One gauge reads 1 when the ending is among outcomes. An ending outside them, such as
    // no_service, sets all nine to 0.
    for (const auto& [end, gauge] : s.last_outcome)
        m.set(m.last_outcome, gauge, end == c.end ? 1 : 0);
    // The per-outcome counter is made the first time that outcome happens and then records 1 for
    // this cycle.
    metric_series*& cycles = s.cycles[c.end];
    if (cycles == nullptr)
        cycles = m.f->add_series(m.cycles, with(l, "outcome", std::string(outcome_code(c.end))));
    m.set(m.cycles, cycles, 1);
    // The streak follows healthy, not the ending. Cycles that are healthy, failed, failed give 0,
    // 1, 2, and the next healthy one gives 0 again.
    s.failed_cycles = c.healthy ? 0 : s.failed_cycles + 1;
    m.set(m.failed_in_row, s.failed_in_row, s.failed_cycles);
    if (c.restart_ran) m.set(m.restarts, s.restarts, 1);
    if (c.login_refused) m.set(m.login_failures, s.login_failures, 1);
    m.set(m.cycle_seconds, s.cycle_seconds, c.seconds);
    // Each named check gets its own histogram series the first time it appears, labelled with the
    // check's name.
    for (const auto& [name, seconds] : c.checks) {
        metric_series*& h = s.checks[name];
        if (h == nullptr) h = m.f->add_series(m.check_seconds, with(l, "check", name));
        m.set(m.check_seconds, h, seconds);
    }
}

// Unknown ids are ignored. After a guard is forgotten, the next call with its id builds its series
// anew.
void guard_metrics::forget(const std::string& id) {
    state& m = *state_;
    const auto found = m.guards.find(id);
    if (found == m.guards.end()) return;
    m.remove(*found->second);
    m.guards.erase(found);
}

// The exporter's web server, stopped with the endpoint.
struct metrics_endpoint::server {
    // The destructor stops the server through the same function table that started it. A server
    // object is only made once serve returned a running server, so f and running are both set.
    const metrics_functions* f = nullptr;
    metric_server* running = nullptr;
    ~server() { f->stop(running); }
};

metrics_endpoint::metrics_endpoint(std::unique_ptr<server> s) : server_(std::move(s)) {}

metrics_endpoint::~metrics_endpoint() = default;

std::unique_ptr<metrics_endpoint> metrics_endpoint::serve(const metrics_address& where,
                                                          const guard_metrics& metrics,
                                                          std::string* why) {
    // The running server is handed m.registry, which m's destructor deletes.
    const guard_metrics::state& m = *metrics.state_;
    const auto refuse = [&](const std::string& reason) {
        if (why != nullptr) *why = "无法在 " + where.text() + " 提供指标：" + reason;
        return nullptr;
    };
    // Each refusal returns null, with why naming the address and the reason. The text tells the
    // operator that guarding carries on.
    if (m.f == nullptr) {
        return refuse(std::string("指标模块 ") + metrics_module_file + " 缺失或无法载入（详情：" +
                      m.why +
                      "）；请重新安装 vorn-guard 软件包（便携副本请把该文件放回程序旁边），"
                      "守护照常进行");
    }
    // A null result means the exporter could not listen there, which is reported as a taken port
    // or an address not belonging to this machine.
    metric_server* running = m.f->serve(where.text(), m.registry);
    if (running == nullptr) {
        return refuse(
            "端口已被占用，或该地址不属于本机；请换一个端口或地址"
            "（--metrics 或设置文件 [confi] 中的 metrics），守护照常进行");
    }
    auto s = std::make_unique<server>();
    s->f = m.f;
    s->running = running;
    return std::unique_ptr<metrics_endpoint>(new metrics_endpoint(std::move(s)));
}

// Asks the exporter for the port of the running server.
int metrics_endpoint::port() const { return server_->f->port(server_->running); }

}  // namespace vorn
