// The composed checks over the real SSH layer against the sandbox's sshd: what nginx, the webapp
// unit, a closed port, a plugin-like script and a server without curl or wget look like through
// them. One sandbox in a PID namespace of its own for the suite, so the process counts see only
// its nginx, and its modes (nginx answering 502 or stalling, commands hidden from the PATH)
// disturb no other test.

#include "guard/checks.h"
#include "guard/guard_cycle.h"
#include "guard/http_fetch.h"
#include "guard/service_catalogue.h"
#include "ssh/remote_command.h"
#include "ssh/session.h"
#include "support/alert_servers.h"
#include "support/files.h"
#include "support/sandbox_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

namespace ssh = vorn::ssh;
using vorn::body_match;
using vorn::check;
using vorn::check_kind;
using vorn::check_verdict;
using vorn::verdict;

// One sandbox serves the whole suite, so each test must start from the same state. SetUp resets
// it, and the helpers turn a list of checks and expected verdicts into one remote run and a
// comparison by position.
class GuardChecks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An empty VORN_SANDBOX_HIDE gives the sessions a PATH whose commands `hide` can take away.
        suite_.start("VORN_SANDBOX_HIDE=");
    }
    static void TearDownTestSuite() { suite_.stop(); }

    // Tests leave nginx answering 502 or stalling, and leave commands hidden. Resetting both here
    // keeps any test's result from depending on which test ran before it. ssh_init runs before any
    // session is opened.
    void SetUp() override {
        // An empty string means the sandbox can run. Any other text is the reason it cannot,
        // printed to stderr as well so a skipped suite is not missed in the output.
        const std::string why = suite_.unavailable("the checks against a real server");
        if (!why.empty()) {
            std::cerr << "\n*** " << why << " ***\n\n";
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(suite_.server->details()) << "the sandbox did not start";
        d_ = *suite_.server->details();
        ssh::ssh_init();
        // hide with no names hides nothing. Each call to hide replaces the earlier set rather than
        // adding to it, which is why the bash case further down expects curl to work again.
        ASSERT_EQ(suite_.server->run("hide"), 0);
        ASSERT_EQ(suite_.server->run_inside("nginx-mode", "ok"), 0);
    }

    // Each call opens a fresh password session, so no state carries over between commands. If the
    // login fails, a non-fatal failure is recorded and a default-constructed result is returned,
    // which then fails the callers' own checks.
    ssh::command_result run(const std::string& command) {
        ssh::open_result opened = ssh::ssh_open({d_.host, d_.port, d_.user, d_.password});
        EXPECT_NE(opened.opened, nullptr) << ssh::failure_text(opened.why) << ": " << opened.detail;
        if (opened.opened == nullptr) return {};
        return vorn::run_remote_command(*opened.opened, command);
    }

    // All checks go to the server as a single composed command. A refusal must be empty. The
    // "vorn-checks-done" marker in the output shows the script ran to its end, so verdicts are
    // never parsed from a script that was cut short. Verdicts come back in the order of `checks`.
    std::vector<check_verdict> run_checks(const std::vector<check>& checks) {
        const vorn::composed_check_command composed = vorn::compose_check_command(checks);
        EXPECT_EQ(composed.refusal, "");
        const ssh::command_result answer = run(composed.command);
        EXPECT_EQ(answer.why, ssh::failure::none) << answer.detail;
        EXPECT_NE(answer.out.find("vorn-checks-done"), std::string::npos) << answer.out;
        return vorn::parse_check_output(checks, answer.out, answer.exit_status);
    }

    std::string url(int port, const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    static inline vorn::test::suite_sandbox suite_;
    vorn::test::sandbox_details d_;
};

// Only name and kind are set. Every other field keeps the default of check.
check make(std::string name, check_kind kind) {
    check c;
    c.name = std::move(name);
    c.kind = kind;
    return c;
}

// With no body match and a limit of 5 s, only the HTTP status decides the verdict.
check http(std::string name, std::string url, body_match match = body_match::none,
           std::string pattern = {}, int limit = 5) {
    check c = make(std::move(name), check_kind::http);
    c.url = std::move(url);
    c.match = match;
    c.pattern = std::move(pattern);
    c.time_limit_s = limit;
    return c;
}

check tcp(std::string name, int port) {
    check c = make(std::move(name), check_kind::tcp_port);
    c.host = "127.0.0.1";
    c.port = port;
    return c;
}

check unit(std::string name, std::string unit_name) {
    check c = make(std::move(name), check_kind::unit);
    c.unit = std::move(unit_name);
    return c;
}

check command(std::string name, std::string text) {
    check c = make(std::move(name), check_kind::command);
    c.command = std::move(text);
    return c;
}

// `choice` is a service catalogue preset's choice value, the same field
// PresetCountsMatchTheCatalogueCommandRunAlone fills from row.choice.
check processes(std::string name, int choice) {
    check c = make(std::move(name), check_kind::processes);
    c.service_choice = choice;
    return c;
}

// reason_part is matched as a substring. An empty one matches every reason, because find("")
// returns 0.
struct expectation {
    check c;
    verdict status;
    std::string reason_part;
};

// The ASSERT on size returns from this helper only, so the calling test goes on. Rows and verdicts
// are paired by index, so a verdict missing from the middle would shift every pair after it.
void expect_verdicts(const std::vector<expectation>& rows, const std::vector<check_verdict>& got) {
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(got[i].status, rows[i].status)
            << rows[i].c.name << ": " << vorn::verdict_text(got[i].status) << ", " << got[i].reason;
        EXPECT_NE(got[i].reason.find(rows[i].reason_part), std::string::npos)
            << rows[i].c.name << ": " << got[i].reason;
    }
}

std::vector<check> checks_of(const std::vector<expectation>& rows) {
    std::vector<check> checks;
    for (const expectation& r : rows) checks.push_back(r.c);
    return checks;
}

// All rows run in one composed command. The plugin rows show the exit-status mapping: 0 gives ok,
// 1 warning, 2 critical and 3 unknown, and an out-of-range 7 is unknown with its own reason.
TEST_F(GuardChecks, EveryKindJudgesWhatTheServerServes) {
    const std::vector<expectation> rows = {
        {http("nginx", url(d_.nginx_port)), verdict::ok, "HTTP 200"},
        {http("nginx page", url(d_.nginx_port), body_match::keyword, "vorn-guard sandbox"),
         verdict::ok, "HTTP 200"},
        {http("nginx keyword", url(d_.nginx_port), body_match::keyword, "no such words"),
         verdict::critical, "lacks the keyword"},
        {http("webapp", url(d_.web_port), body_match::regex, "webapp (ok|fine)$"), verdict::ok,
         "HTTP 200"},
        {http("webapp 502", url(d_.web_port, "/status/502")), verdict::critical, "HTTP 502"},
        {http("nothing there", url(d_.closed_port)), verdict::critical, "no HTTP answer"},
        {tcp("open port", d_.nginx_port), verdict::ok, "accepts connections"},
        {tcp("closed port", d_.closed_port), verdict::critical, "refuses connections"},
        {command("plugin 0", "sandbox-plugin 0 'OK - fine'"), verdict::ok, "OK - fine"},
        {command("plugin 1", "sandbox-plugin 1 'WARNING - slow'"), verdict::warning,
         "WARNING - slow"},
        {command("plugin 2", "sandbox-plugin 2 'CRITICAL - gone'"), verdict::critical,
         "CRITICAL - gone"},
        {command("plugin 3", "sandbox-plugin 3"), verdict::unknown, "sandbox-plugin: exit 3"},
        {command("plugin 7", "sandbox-plugin 7"), verdict::unknown, "exit status 7 is none"},
        {unit("nginx unit", "nginx"), verdict::ok, "active"},
        {unit("webapp unit", "webapp"), verdict::ok, "active"},
        {unit("apache2 unit", "apache2"), verdict::critical, "not active: inactive"},
        {processes("nginx count", 2), verdict::ok, "1 processes run"},
    };
    expect_verdicts(rows, run_checks(checks_of(rows)));
}

// The HTTP check's limit of 2 s is what the stall reason quotes. In both modes nginx's unit and
// processes stay healthy, so only the HTTP check turns critical. The stall mode left at the end is
// undone by the next SetUp.
TEST_F(GuardChecks, NginxThatAnswers502OrStallsIsCriticalWhileItsProcessesLive) {
    struct row {
        const char* mode;
        std::string reason_part;
    };
    const row modes[] = {{"502", "HTTP 502"}, {"stall", "no HTTP answer within 2 s"}};
    for (const row& m : modes) {
        ASSERT_EQ(suite_.server->run_inside("nginx-mode", m.mode), 0) << m.mode;
        const std::vector<expectation> rows = {
            {http("nginx", url(d_.nginx_port), body_match::none, {}, 2), verdict::critical,
             m.reason_part},
            {unit("nginx unit", "nginx"), verdict::ok, "active"},
            {processes("nginx count", 2), verdict::ok, "1 processes run"},
        };
        // The trace comes after run_inside, so a failure in that call is labelled by its own
        // streamed mode instead.
        SCOPED_TRACE(m.mode);
        expect_verdicts(rows, run_checks(checks_of(rows)));
    }
}

// Stopping webapp over SSH turns both its unit and its port critical. Starting it again must bring
// both back to ok before the test ends.
TEST_F(GuardChecks, AStoppedUnitIsCritical) {
    ASSERT_EQ(run("systemctl stop webapp").exit_status, 0);
    const std::vector<expectation> stopped = {
        {unit("webapp unit", "webapp"), verdict::critical, "not active: inactive"},
        {tcp("webapp port", d_.web_port), verdict::critical, "refuses connections"},
    };
    expect_verdicts(stopped, run_checks(checks_of(stopped)));
    ASSERT_EQ(run("systemctl start webapp").exit_status, 0);
    const std::vector<expectation> started = {
        {unit("webapp unit", "webapp"), verdict::ok, "active"},
        {tcp("webapp port", d_.web_port), verdict::ok, "accepts connections"},
    };
    expect_verdicts(started, run_checks(checks_of(started)));
}

// With curl hidden, HTTP checks still give real answers. Only when wget is hidden too does the
// verdict become unknown. Hiding bash affects just the TCP check, and hiding timeout affects the
// unit and command checks.
TEST_F(GuardChecks, AServerWithoutTheirToolsSaysWhichOneIsMissing) {
    struct row {
        const char* hidden;
        std::vector<expectation> rows;
    };
    const row cases[] = {
        {"curl",
         {{http("nginx", url(d_.nginx_port)), verdict::ok, "HTTP 200"},
          {http("webapp 502", url(d_.web_port, "/status/502")), verdict::critical, "HTTP 502"},
          {http("webapp page", url(d_.web_port), body_match::keyword, "webapp ok"), verdict::ok,
           "HTTP 200"}}},
        {"curl wget",
         {{http("nginx", url(d_.nginx_port)), verdict::unknown, "neither curl nor wget"},
          {tcp("open port", d_.nginx_port), verdict::ok, "accepts connections"}}},
        {"bash",
         {{tcp("open port", d_.nginx_port), verdict::unknown, "no bash"},
          {http("nginx", url(d_.nginx_port)), verdict::ok, "HTTP 200"}}},
        {"timeout",
         {{unit("nginx unit", "nginx"), verdict::unknown, "no timeout command"},
          {command("plugin 0", "sandbox-plugin 0"), verdict::unknown, "no timeout command"}}},
    };
    for (const row& c : cases) {
        ASSERT_EQ(suite_.server->run("hide", c.hidden), 0) << c.hidden;
        SCOPED_TRACE(c.hidden);
        expect_verdicts(c.rows, run_checks(checks_of(c.rows)));
    }
}

// The preset's count command, run alone, gives the expected count. The composed run then places it
// next to a still-running command whose text names the services, plus a unit check. The reason
// must match the alone count exactly, so neither the script's own processes nor the look-alike may
// be counted. A count of 0 must give critical.
TEST_F(GuardChecks, PresetCountsMatchTheCatalogueCommandRunAlone) {
    for (const vorn::service_option& row : vorn::service_catalogue()) {
        const ssh::command_result alone = run(row.check_command);
        ASSERT_EQ(alone.why, ssh::failure::none) << row.check_command;
        const std::optional<std::int64_t> count = vorn::parse_count(alone.out);
        ASSERT_TRUE(count) << alone.out;
        // Checks that mention the service's name while they run: counted alongside, they would
        // add to the count.
        const std::vector<check> checks = {
            processes("count", row.choice),
            command("look-alike", "sleep 2; : 'nginx: master process apache2 mysql httpd mysqld'"),
            unit("unit", row.unit),
        };
        const auto got = run_checks(checks);
        ASSERT_EQ(got.size(), 3u);
        const std::string want = *count == 0 ? "no process of the service runs"
                                             : std::to_string(*count) + " processes run";
        EXPECT_EQ(got[0].reason, want) << row.check_command;
        EXPECT_EQ(got[0].status, *count == 0 ? verdict::critical : verdict::ok);
    }
}

// The requests this machine makes itself, to the sandbox's nginx in each of its modes, to a
// closed port and to an HTTPS server whose certificate no trusted authority signed.
TEST_F(GuardChecks, PagesFetchedFromHereSayWhatTheUsersSee) {
    const std::string page = url(d_.nginx_port);
    struct row {
        const char* mode;
        std::string url;
        int limit;
        std::optional<int> status;
        const char* body_part;
        const char* error_part;
    };
    const row rows[] = {
        {"ok", page, 3, 200, "vorn-guard sandbox", ""},
        {"502", page, 3, 502, "Bad Gateway", ""},
        {"stall", page, 1, std::nullopt, "", "Operation timed out"},
        {"ok", url(d_.closed_port), 3, std::nullopt, "", "Failed to connect"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " " + r.url);
        ASSERT_EQ(suite_.server->run_inside("nginx-mode", r.mode), 0);
        // The fetch is timed here so the time limit can be checked below, for the stall row above
        // all.
        const auto began = std::chrono::steady_clock::now();
        const vorn::http_fetch_answer got = vorn::fetch_url(r.url, r.limit);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(got.status, r.status) << got.error;
        EXPECT_NE(got.body.find(r.body_part), std::string::npos) << got.body;
        EXPECT_NE(got.error.find(r.error_part), std::string::npos) << got.error;
        // timed_out is set only when nginx stalls. A refused connection is a failure, but not a
        // timeout.
        EXPECT_EQ(got.timed_out, std::string(r.mode) == "stall");
        // The time limit holds (with room for a loaded machine).
        EXPECT_LT(took, std::chrono::seconds(r.limit + 3));
    }

    // TLS is verified: a certificate from an authority this machine does not trust is refused.
    vorn::test::temp_dir certs;
    // The local server runs on these freshly made test certificates. This machine's trusted
    // authorities never signed them, so the fetch below must fail with no status and with an error
    // that names the certificate.
    ASSERT_TRUE(vorn::test::make_test_certificates(certs.path()));
    vorn::test::local_server tls = vorn::test::start_robots(VORN_PYTHON3, VORN_ALERT_SERVERS_DIR,
                                                            certs.path(), "good", {"t", "d", "f"});
    ASSERT_GT(tls.port, 0);
    const vorn::http_fetch_answer refused =
        vorn::fetch_url("https://127.0.0.1:" + std::to_string(tls.port) + "/hook/ok", 3);
    EXPECT_FALSE(refused.status);
    EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
}

}  // namespace
