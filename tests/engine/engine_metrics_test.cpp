// The guards' figures for Prometheus: where the endpoint binds, what a scrape of it shows after
// scripted cycles (read back over loopback with a plain HTTP GET), that no secret reaches it, and
// the configuration --export-prometheus writes, as promtool judges it.

#include "engine/guard_object.h"
#include "engine/metrics.h"
#include "engine/metrics_feed.h"
#include "engine/prometheus_export.h"
#include "engine/watch_settings.h"
#include "support/files.h"
#include "support/http_get.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

#include <QDir>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vorn {
namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct address_case {
    const char* given;
    const char* bound;  // nullptr: refused
    bool loopback;
};

TEST(MetricsAddress, BarePortsGoToLoopbackAndOnlyNumericAddressesAreTaken) {
    const address_case cases[] = {
        {"9464", "127.0.0.1:9464", true},
        {":9100", "127.0.0.1:9100", true},
        {" 127.0.0.1:9464 ", "127.0.0.1:9464", true},
        {"localhost:8080", "127.0.0.1:8080", true},
        {"127.0.0.2:9464", "127.0.0.2:9464", true},
        {"0.0.0.0:9464", "0.0.0.0:9464", false},
        {"192.0.2.7:1", "192.0.2.7:1", false},
        {"[::1]:9464", "[::1]:9464", true},
        {"[::]:65535", "[::]:65535", false},
        {"", nullptr, false},
        {"metrics", nullptr, false},
        {"host.example:9464", nullptr, false},
        {"127.0.0.1:0", nullptr, false},
        {"127.0.0.1:65536", nullptr, false},
        {"127.0.0.1:", nullptr, false},
        {"127.0.0.1:94a", nullptr, false},
        {"127.0.0.1:-1", nullptr, false},
        {"::1:9464", nullptr, false},
        {"[::1:9464", nullptr, false},
        {"999.1.1.1:9464", nullptr, false},
    };
    for (const address_case& c : cases) {
        std::string why;
        const std::optional<metrics_address> got = parse_metrics_address(c.given, &why);
        if (c.bound == nullptr) {
            EXPECT_FALSE(got) << c.given << " -> " << got->text();
            EXPECT_FALSE(why.empty()) << c.given;
            continue;
        }
        ASSERT_TRUE(got) << c.given << ": " << why;
        EXPECT_EQ(got->text(), c.bound) << c.given;
        EXPECT_EQ(got->loopback, c.loopback) << c.given;
    }
}

TEST(MetricsAddress, TheFlagWinsOverTheDefaultFilesKeyAndNeitherMeansNone) {
    test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const std::string conf = dir.file("conf.ini");
    const QString path = QString::fromStdString(conf);
    std::string why;
    EXPECT_FALSE(chosen_metrics_address(std::nullopt, path, &why));  // no file
    write_text(conf, "[confi]\nip=h\n");
    EXPECT_FALSE(chosen_metrics_address(std::nullopt, path, &why));
    EXPECT_TRUE(why.empty());
    write_text(conf, "[confi]\nmetrics=9500\n");
    EXPECT_EQ(chosen_metrics_address(std::nullopt, path, &why)->text(), "127.0.0.1:9500");
    EXPECT_EQ(chosen_metrics_address(std::string("0.0.0.0:9600"), path, &why)->text(),
              "0.0.0.0:9600");
    write_text(conf, "[confi]\nmetrics=somewhere\n");
    EXPECT_FALSE(chosen_metrics_address(std::nullopt, path, &why));
    EXPECT_NE(why.find("somewhere"), std::string::npos) << why;
}

// One sample line of the text format, read back: `name{a="x",b="y"} value`.
struct sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

std::vector<sample> samples_of(const std::string& body) {
    std::vector<sample> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        sample s;
        std::size_t i = line.find_first_of("{ ");
        s.name = line.substr(0, i);
        if (line[i] == '{') {
            ++i;
            while (line[i] != '}') {
                const std::size_t eq = line.find('=', i);
                const std::string key = line.substr(i, eq - i);
                std::string value;
                std::size_t j = eq + 2;  // past ="
                for (; line[j] != '"'; ++j) {
                    if (line[j] == '\\') ++j;
                    value += line[j];
                }
                s.labels[key] = value;
                i = j + 1;
                if (line[i] == ',') ++i;
            }
            ++i;
        }
        s.value = std::stod(line.substr(i + 1));
        out.push_back(s);
    }
    return out;
}

// The value of the one sample of `name` whose labels include `want`; none when there is none.
std::optional<double> value_of(const std::vector<sample>& all, const std::string& name,
                               const std::map<std::string, std::string>& want) {
    std::optional<double> found;
    for (const sample& s : all) {
        if (s.name != name) continue;
        bool match = true;
        for (const auto& [k, v] : want) {
            const auto it = s.labels.find(k);
            match = match && it != s.labels.end() && it->second == v;
        }
        if (!match) continue;
        EXPECT_FALSE(found) << "two samples of " << name;
        found = s.value;
    }
    return found;
}

class Metrics : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        endpoint_ =
            metrics_endpoint::serve({"127.0.0.1", test::closed_port(), true}, metrics_, &why);
        ASSERT_TRUE(endpoint_) << why;
    }
    std::vector<sample> scraped() {
        const std::string body = test::http_get(endpoint_->port(), "/metrics");
        EXPECT_FALSE(body.empty());
        last_body_ = body;
        return samples_of(body);
    }

    guard_metrics metrics_;
    std::unique_ptr<metrics_endpoint> endpoint_;
    std::string last_body_;
};

guard_snapshot web_guard() {
    guard_snapshot s;
    s.settings_file = QStringLiteral("/home/ops/.config/vorn-guard/web.ini");
    s.fields = {QStringLiteral("10.0.0.5"), QStringLiteral("2222"), QStringLiteral("deploy"),
                QStringLiteral("pw-Zq8#s3cret"), QStringLiteral("5")};
    s.service_name = QStringLiteral("Nginx \"edge\"");
    return s;
}

TEST_F(Metrics, AScrapeShowsEachGuardsFiguresUnderItsLabelsAndNoSecret) {
    const guard_snapshot s = web_guard();
    const guard_labels labels = labels_of(s);
    const std::map<std::string, std::string> web{
        {"guard", "web"}, {"server", "10.0.0.5:2222"}, {"service", "Nginx \"edge\""}};
    metrics_.guard_is("web.ini", labels, false, false);

    std::vector<sample> all = scraped();
    EXPECT_EQ(value_of(all, "vorn_guard_paused", web), 0);
    EXPECT_EQ(value_of(all, "vorn_guard_restarts_total", web), 0);
    // Not checked yet: neither up nor down.
    EXPECT_FALSE(value_of(all, "vorn_guard_up", web));

    cycle_result restarted;
    restarted.end = cycle_end::restarted;
    restarted.restart_status = 0;
    restarted.ended = 1'000'000'000;
    restarted.check_names = {"front page", "api"};
    restarted.answers.resize(2);
    restarted.answers[0].latency_ms = 120;
    metrics_.cycle_ended("web.ini", labels, figures_of(restarted, 2.5));
    all = scraped();
    EXPECT_EQ(value_of(all, "vorn_guard_up", web), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_restarts_total", web), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_last_check_timestamp_seconds", web),
              static_cast<double>(unix_time_of(restarted.ended)));
    auto check = web;
    check["check"] = "front page";
    EXPECT_EQ(value_of(all, "vorn_guard_check_duration_seconds_count", check), 1);
    EXPECT_DOUBLE_EQ(*value_of(all, "vorn_guard_check_duration_seconds_sum", check), 0.12);
    check["check"] = "api";  // no time came back for it
    EXPECT_FALSE(value_of(all, "vorn_guard_check_duration_seconds_count", check));

    cycle_result refused;
    refused.end = cycle_end::connection_failed;
    refused.login_refused = true;
    refused.ended = 1'000'000'300;
    metrics_.cycle_ended("web.ini", labels, figures_of(refused, 0.5));
    metrics_.guard_is("web.ini", labels, true, true);
    all = scraped();
    EXPECT_EQ(value_of(all, "vorn_guard_up", web), 0);
    EXPECT_EQ(value_of(all, "vorn_guard_restarts_total", web), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_login_failures_total", web), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_consecutive_failed_cycles", web), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_paused", web), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_restarts_stopped", web), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_cycle_duration_seconds_count", web), 2);
    EXPECT_DOUBLE_EQ(*value_of(all, "vorn_guard_cycle_duration_seconds_sum", web), 3.0);
    auto bucket = web;
    bucket["le"] = "1";
    EXPECT_EQ(value_of(all, "vorn_guard_cycle_duration_seconds_bucket", bucket), 1);
    // The last outcome: its own series at 1, every other at 0.
    auto outcome = web;
    outcome["outcome"] = "connection_failed";
    EXPECT_EQ(value_of(all, "vorn_guard_last_outcome", outcome), 1);
    EXPECT_EQ(value_of(all, "vorn_guard_cycles_total", outcome), 1);
    outcome["outcome"] = "restarted";
    EXPECT_EQ(value_of(all, "vorn_guard_last_outcome", outcome), 0);
    EXPECT_EQ(value_of(all, "vorn_guard_cycles_total", outcome), 1);

    EXPECT_EQ(last_body_.find("s3cret"), std::string::npos) << last_body_;
    EXPECT_EQ(last_body_.find("deploy"), std::string::npos) << last_body_;

    // A healthy cycle ends the run of failures.
    cycle_result healthy;
    healthy.end = cycle_end::healthy;
    metrics_.cycle_ended("web.ini", labels, figures_of(healthy, 0.1));
    EXPECT_EQ(value_of(scraped(), "vorn_guard_consecutive_failed_cycles", web), 0);
}

TEST_F(Metrics, NewLabelsStartTheGuardsSeriesAfreshAndAGoneGuardLeavesNone) {
    guard_snapshot s = web_guard();
    cycle_result restarted;
    restarted.end = cycle_end::restarted;
    restarted.restart_status = 0;
    metrics_.cycle_ended("web.ini", labels_of(s), figures_of(restarted, 1));
    s.fields.ip = QStringLiteral("10.0.0.6");
    metrics_.guard_is("web.ini", labels_of(s), false, false);
    std::vector<sample> all = scraped();
    EXPECT_FALSE(value_of(all, "vorn_guard_restarts_total", {{"server", "10.0.0.5:2222"}}));
    EXPECT_FALSE(value_of(all, "vorn_guard_up", {{"server", "10.0.0.5:2222"}}));
    EXPECT_EQ(value_of(all, "vorn_guard_restarts_total", {{"server", "10.0.0.6:2222"}}), 0);

    metrics_.forget("web.ini");
    EXPECT_NE(last_body_.find("guard=\"web\""), std::string::npos);
    scraped();
    EXPECT_EQ(last_body_.find("guard=\"web\""), std::string::npos) << last_body_;
}

TEST_F(Metrics, APortInUseIsSaidAndNothingServes) {
    std::string why;
    const metrics_address taken{"127.0.0.1", endpoint_->port(), true};
    EXPECT_FALSE(metrics_endpoint::serve(taken, metrics_, &why));
    EXPECT_NE(why.find(taken.text()), std::string::npos) << why;
    EXPECT_FALSE(
        metrics_endpoint::serve({"192.0.2.1", test::closed_port(), false}, metrics_, &why));
    EXPECT_NE(why.find("192.0.2.1"), std::string::npos) << why;
}

// promtool's verdict on `file` (its exit status), with what it said; skipped without promtool.
int promtool(const std::string& what, const std::string& file, std::string* said) {
    const std::string command = "promtool check " + what + " " + test::shell_quote(file) + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) *said += buffer;
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PrometheusExport, TheFilesPassPromtoolAndTheTargetsCarryNoPassword) {
    if (std::system("command -v promtool >/dev/null") != 0)
        GTEST_SKIP() << "SKIPPED: no promtool (Debian package prometheus; scripts/setup.sh)";
    test::temp_dir dir;
    ASSERT_TRUE(dir.valid());
    const QString file = QString::fromStdString(dir.file("shop.ini"));
    write_text(dir.file("shop.ini"), "[confi]\nip=10.1.1.1\nport=22\narmed_service=2\n");
    watch_settings w;
    check users;
    users.name = "storefront \"main\"";
    users.kind = check_kind::http_here;
    users.url = "https://buyer:hunter2@shop.example/health?x=1";
    check remote;
    remote.name = "on the server";
    remote.kind = check_kind::http;
    remote.url = "http://127.0.0.1/";
    w.checks = {users, remote};
    ASSERT_TRUE(save_watch_settings(file, w).isEmpty());

    const std::vector<probe_target> probes = probe_targets_of({file});
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].url, "https://shop.example/health?x=1");
    EXPECT_EQ(probes[0].labels.guard, "shop");
    EXPECT_EQ(probes[0].labels.server, "10.1.1.1:22");

    const QString out = QString::fromStdString(dir.file("made/for/prometheus"));
    const prometheus_files files = prometheus_files_for("127.0.0.1:9464", probes);
    ASSERT_TRUE(write_prometheus_files(out, files).isEmpty());
    const std::string config = test::read_file(dir.file("made/for/prometheus/prometheus.yml"));
    EXPECT_NE(config.find("\"127.0.0.1:9464\""), std::string::npos) << config;
    const std::string targets =
        test::read_file(dir.file("made/for/prometheus/vorn-guard-blackbox.json"));
    EXPECT_EQ(targets.find("hunter2"), std::string::npos) << targets;
    EXPECT_NE(targets.find("storefront \\\"main\\\""), std::string::npos) << targets;

    std::string said;
    EXPECT_EQ(promtool("config", dir.file("made/for/prometheus/prometheus.yml"), &said), 0) << said;
    EXPECT_EQ(promtool("rules", dir.file("made/for/prometheus/vorn-guard-rules.yml"), &said), 0)
        << said;
    EXPECT_NE(said.find("SUCCESS: 4 rules found"), std::string::npos) << said;

    // A second export replaces each file whole.
    const prometheus_files other = prometheus_files_for("[::1]:9500", {});
    ASSERT_TRUE(write_prometheus_files(out, other).isEmpty());
    EXPECT_EQ(test::read_file(dir.file("made/for/prometheus/prometheus.yml")), other.config);
    EXPECT_EQ(test::read_file(dir.file("made/for/prometheus/vorn-guard-blackbox.json")),
              other.targets);
    said.clear();
    EXPECT_EQ(promtool("config", dir.file("made/for/prometheus/prometheus.yml"), &said), 0) << said;
}

TEST(PrometheusExport, AWildcardBindIsScrapedByTheMachinesName) {
    EXPECT_EQ(scrape_target_of({"0.0.0.0", 9464, false}, "jump1"), "jump1:9464");
    EXPECT_EQ(scrape_target_of({"::", 9464, false}, "jump1"), "jump1:9464");
    EXPECT_EQ(scrape_target_of({"192.0.2.4", 9464, false}, "jump1"), "192.0.2.4:9464");
}

}  // namespace
}  // namespace vorn
