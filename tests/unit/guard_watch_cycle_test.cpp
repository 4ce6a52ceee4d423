#include "guard/guard_cycle.h"
#include "guard/watch.h"
#include "support/fake_ssh.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::test {
namespace {

using strings = std::vector<std::string>;

// One line of the checks' answer as the composed command prints it.
std::string line(int index, const std::string& result, int latency_ms, const std::string& aux,
                 const std::string& out_hex = "-") {
    return "vorn-check " + std::to_string(index) + " " + result + " " + std::to_string(latency_ms) +
           " " + aux + " " + out_hex + " - end\n";
}
std::string done(int count) { return "vorn-checks-done " + std::to_string(count) + "\n"; }

// The helpers stay out of line: GCC 12 takes a check's default status range, inlined into a long
// test body, for memory used uninitialised.
[[gnu::noinline]] check http_check(const std::string& name, int latency_limit_ms = 0) {
    check c;
    c.name = name;
    c.kind = check_kind::http;
    c.url = "http://127.0.0.1/";
    c.latency_limit_ms = latency_limit_ms;
    return c;
}

[[gnu::noinline]] check unit_check(const std::string& name, const std::string& unit) {
    check c;
    c.name = name;
    c.kind = check_kind::unit;
    c.unit = unit;
    return c;
}

[[gnu::noinline]] check own_check(const std::string& name) {
    check c;
    c.name = name;
    c.kind = check_kind::command;
    c.command = "test -s /srv/app/ready";
    return c;
}

const std::string http_200 = line(1, "0", 12, "curl:200:-");
const std::string http_502 = line(1, "0", 9, "curl:502:-");
const std::string http_slow = line(1, "0", 900, "curl:200:-");
const std::string active_hex = "6163746976650a";  // "active\n"
const std::string failed_hex = "6661696c65640a";  // "failed\n"

class WatchCycle : public ::testing::Test {
  protected:
    cycle_result run(cycle_request request) {
        server_->clear();
        server_->clock = at(10, 1);
        request.where = {"10.0.0.5", 22, "root", "secret"};
        return guard_worker(request, fake_seams(server_));
    }
    cycle_request nginx_with(std::vector<check> checks) {
        cycle_request r;
        r.service_choice = 2;
        r.checks = std::move(checks);
        return r;
    }
    // The calls with the checks' long command shortened to "exec checks".
    strings calls() {
        strings out = server_->calls();
        for (std::string& c : out) {
            if (c.find("vorn-checks-done") != std::string::npos) c = "exec checks";
            if (c.find("vorn-evidence-end") != std::string::npos) c = "exec evidence";
        }
        return out;
    }

    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
};

// What one pass of the checks decides: restart only for a critical check, then the grace time
// and the checks once more, whose answer is the outcome.
TEST_F(WatchCycle, VerdictsDecideRestartAndOutcome) {
    struct row {
        const char* name;
        strings answers;  // per pass
        cycle_end end;
        strings calls;
        const char* reason_part;  // in the reason (log) or, after a restart, in the outcome
    };
    const strings restart_calls{"open 10.0.0.5:22 root secret",
                                "exec checks",
                                "exec evidence",
                                "exec sudo systemctl restart nginx",
                                "pause 30000",
                                "exec checks",
                                "close"};
    strings still_failing = restart_calls;
    still_failing.insert(still_failing.end() - 1, "exec evidence");
    const strings no_restart{"open 10.0.0.5:22 root secret", "exec checks", "close"};
    const row rows[] = {
        {"ok", {http_200 + done(1)}, cycle_end::healthy, no_restart, ""},
        {"warning",
         {http_slow + done(1)},
         cycle_end::check_warning,
         no_restart,
         "web: HTTP 200 in 900 ms, slower than 500 ms"},
        {"unknown", {done(1)}, cycle_end::check_warning, no_restart, "web: no result came back"},
        {"critical, then ok",
         {http_502 + done(1), http_200 + done(1)},
         cycle_end::restarted,
         restart_calls,
         "web: HTTP 502, not one of 200-399"},
        {"critical, still critical",
         {http_502 + done(1), http_502 + done(1)},
         cycle_end::not_running_after_restart,
         still_failing,
         "after the restart, check web: HTTP 502"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        server_->restarts_run = 0;
        server_->checks_answers.assign(r.answers.begin(), r.answers.end());
        const cycle_result got = run(nginx_with({http_check("web", 500)}));
        EXPECT_EQ(got.end, r.end);
        EXPECT_EQ(calls(), r.calls);
        const bool restarted = r.calls.size() > no_restart.size();
        EXPECT_EQ(server_->restarts_run, restarted ? 1 : 0);
        const std::string said = got.end == cycle_end::restarted ? outcome_text(got) : got.reason;
        EXPECT_NE(said.find(r.reason_part), std::string::npos) << said;
        EXPECT_EQ(cycle_succeeded(got),
                  r.end == cycle_end::healthy || r.end == cycle_end::restarted);
        // The log line says what each check answered, in every pass.
        const std::string logged = describe_cycle(nginx_with({http_check("web", 500)}), got);
        EXPECT_NE(logged.find("checks web "), std::string::npos) << logged;
        if (restarted) {
            EXPECT_NE(logged.find("after 30 s: web "), std::string::npos) << logged;
        }
    }
}

TEST_F(WatchCycle, OutcomeWordsForChecks) {
    cycle_result r;
    r.end = cycle_end::healthy;
    EXPECT_EQ(outcome_text(r), "正常");
    EXPECT_TRUE(operator_reason(r).empty());
    r.end = cycle_end::check_warning;
    r.reason = "check web: slow";
    r.why = cycle_failure(cycle_cause::check_warning, "web: slow");
    EXPECT_EQ(outcome_text(r), "检查警告");
    EXPECT_NE(operator_reason(r).find("详情：web: slow"), std::string::npos);
    r.end = cycle_end::restarted;
    r.trigger = "web: HTTP 502";
    EXPECT_EQ(outcome_text(r), "已重启（检查 web: HTTP 502）");
    EXPECT_EQ(outcome_label_text(r), "已重启");
}

// A unit that is not a preset: restarted by name with today's sudo -S retry, and without checks
// of its own judged by whether systemd says it is active.
TEST_F(WatchCycle, AnyUnitWithoutChecksIsJudgedByItsState) {
    cycle_request request;
    request.unit = "webapp";
    request.grace_seconds = 5;
    server_->checks_answers = {line(1, "3", 4, "-", failed_hex) + done(1),
                               line(1, "0", 4, "-", active_hex) + done(1)};
    server_->restart_status = 1;
    server_->restart_error = "sudo: a terminal is required to read the password";
    const cycle_result got = run(request);
    EXPECT_EQ(got.end, cycle_end::restarted);
    EXPECT_EQ(got.trigger, "webapp: the unit is not active: failed");
    const strings c = calls();
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[2], "exec evidence");
    EXPECT_EQ(c[3], "exec sudo systemctl restart webapp");
    EXPECT_NE(c[4].find("systemctl restart 'webapp'"), std::string::npos) << c[4];
    EXPECT_EQ(c[5], "pause 5000");
    EXPECT_EQ(server_->inputs.at(0).bytes, "secret\n");
    // The one remote command asks systemd about that unit.
    const strings raw = server_->calls();
    EXPECT_NE(raw[1].find("vorn_unit 1 5 'webapp'"), std::string::npos);
}

// A critical check has the server asked what it says of the unit, once before the restart and
// once more when a check still fails after it; the lines come back printable, bounded, the
// status's head and the journal's tail, and each goes to the log on a line of its own.
TEST_F(WatchCycle, ACriticalCheckBringsTheServersWordsOnTheUnit) {
    std::string journal;
    for (int i = 1; i <= 25; ++i)
        journal += "Dec 14 10:00:" + std::to_string(i) + " line " + std::to_string(i) + "\n";
    server_->evidence_answer =
        "Welcome to the server\nvorn-evidence-status\n"
        "\xe2\x97\x8f webapp.service - Web app\n"
        "     Active: failed (Result: exit-code)\n\n"
        "bell \a and \x1b[31mred\n"
        "vorn-evidence-journal\n" +
        journal + "vorn-evidence-end\n";
    cycle_request request;
    request.unit = "webapp";
    server_->checks_answers = {line(1, "3", 4, "-", failed_hex) + done(1),
                               line(1, "3", 4, "-", failed_hex) + done(1)};
    const cycle_result got = run(request);
    EXPECT_EQ(got.end, cycle_end::not_running_after_restart);
    const strings raw = server_->calls();
    ASSERT_GT(raw.size(), 2u);
    EXPECT_NE(raw[2].find("systemctl status --no-pager --lines=0 -- 'webapp'"), std::string::npos)
        << raw[2];
    EXPECT_NE(raw[2].find("journalctl --no-pager -n 20 --unit='webapp'"), std::string::npos);
    EXPECT_EQ(got.evidence.status_lines,
              (strings{"\xe2\x97\x8f webapp.service - Web app",
                       "     Active: failed (Result: exit-code)", "bell \\x07 and \\x1B[31mred"}));
    ASSERT_EQ(got.evidence.journal_lines.size(), 20u);
    EXPECT_EQ(got.evidence.journal_lines.front(), "Dec 14 10:00:6 line 6");
    EXPECT_EQ(got.evidence.journal_lines.back(), "Dec 14 10:00:25 line 25");
    EXPECT_EQ(got.evidence_after, got.evidence);
    const strings logged = describe_evidence(request, got);
    ASSERT_EQ(logged.size(), 46u);
    EXPECT_EQ(
        logged[1],
        "server on webapp before the restart, status:      Active: failed (Result: exit-code)");
    EXPECT_EQ(logged[45], "server on webapp after the restart, journal: Dec 14 10:00:25 line 25");

    // Healthy after the restart: asked once; healthy from the start: never.
    server_->checks_answers = {line(1, "3", 4, "-", failed_hex) + done(1),
                               line(1, "0", 4, "-", active_hex) + done(1)};
    const cycle_result back = run(request);
    EXPECT_EQ(back.end, cycle_end::restarted);
    EXPECT_FALSE(back.evidence.empty());
    EXPECT_TRUE(back.evidence_after.empty());
    server_->checks_answers = {line(1, "0", 4, "-", active_hex) + done(1)};
    const cycle_result fine = run(request);
    EXPECT_EQ(fine.end, cycle_end::healthy);
    EXPECT_TRUE(fine.evidence.empty());
    EXPECT_TRUE(describe_evidence(request, fine).empty());
}

// A check from here is fetched by the cycle itself, next to the server's command, and decides
// like any other; with no way to fetch, it is unknown and restarts nothing.
TEST_F(WatchCycle, ACheckFromHereIsFetchedByTheCycle) {
    check here = http_check("public");
    here.kind = check_kind::http_here;
    here.url = "https://www.example.com/";
    here.time_limit_s = 4;
    http_fetch_answer bad;
    bad.status = 502;
    http_fetch_answer good;
    good.status = 200;
    good.latency_ms = 80;
    server_->fetch_answers = {bad, good};
    server_->checks_answers = {line(1, "0", 4, "-", active_hex) + done(1),
                               line(1, "0", 4, "-", active_hex) + done(1)};
    cycle_request request = nginx_with({unit_check("state", "nginx"), here});
    const cycle_result got = run(request);
    EXPECT_EQ(got.end, cycle_end::restarted);
    EXPECT_EQ(got.trigger, "public: HTTP 502, not one of 200-399");
    EXPECT_EQ(server_->fetched,
              (strings{"https://www.example.com/ 4", "https://www.example.com/ 4"}));
    ASSERT_EQ(got.answers_after.size(), 2u);
    EXPECT_EQ(got.answers_after[1].reason, "HTTP 200 in 80 ms");
    // The server's command holds the unit check alone.
    const strings raw = server_->calls();
    EXPECT_EQ(raw[1].find("example.com"), std::string::npos);

    // A guard with only checks from here still logs in, for the restart.
    server_->fetched.clear();
    server_->fetch_answers = {good};
    const cycle_result alone = run(nginx_with({here}));
    EXPECT_EQ(alone.end, cycle_end::healthy);
    EXPECT_EQ(calls(), (strings{"open 10.0.0.5:22 root secret", "close"}));

    cycle_seams no_fetch = fake_seams(server_);
    no_fetch.fetch = nullptr;
    server_->clear();
    request.where = {"10.0.0.5", 22, "root", "secret"};
    server_->checks_answers = {line(1, "0", 4, "-", active_hex) + done(1)};
    const cycle_result unknown = guard_worker(request, no_fetch);
    EXPECT_EQ(unknown.end, cycle_end::check_warning);
    EXPECT_NE(unknown.reason.find("public: this copy cannot fetch pages itself"), std::string::npos)
        << unknown.reason;
}

// The operator's own commands run only from the operator's own settings file.
TEST_F(WatchCycle, OwnCommandsRunOnlyWhenAllowed) {
    cycle_request request = nginx_with({http_check("web"), own_check("ready")});
    request.restart_command = "/usr/local/bin/restart-app --now";
    server_->own_restart = request.restart_command;

    // Allowed: both checks run in the one command, and the own restart replaces sudo's.
    server_->checks_answers = {http_502 + line(2, "0", 3, "-") + done(2),
                               http_200 + line(2, "0", 3, "-") + done(2)};
    cycle_result got = run(request);
    EXPECT_EQ(got.end, cycle_end::restarted);
    strings raw = server_->calls();
    EXPECT_NE(raw[1].find("test -s /srv/app/ready"), std::string::npos);
    EXPECT_EQ(raw[3], "exec /usr/local/bin/restart-app --now");

    // Refused: the own check is left out of the command and answers unknown with the reason; the
    // own restart is not sent.
    request.own_commands_refusal = "the settings file belongs to uid 1234";
    server_->restarts_run = 0;
    server_->checks_answers = {http_502 + done(1)};
    got = run(request);
    raw = server_->calls();
    EXPECT_EQ(raw[1].find("test -s /srv/app/ready"), std::string::npos);
    ASSERT_EQ(got.answers.size(), 2u);
    EXPECT_EQ(got.answers[1].status, verdict::unknown);
    EXPECT_NE(got.answers[1].reason.find("uid 1234"), std::string::npos);
    EXPECT_EQ(got.end, cycle_end::restart_failed);
    EXPECT_EQ(got.why.cause, cycle_cause::own_restart_refused);
    EXPECT_EQ(server_->restarts_run, 0);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), "exec /usr/local/bin/restart-app --now"), 0);
}

// A guard without checks or a unit of its own sends exactly today's commands.
TEST_F(WatchCycle, NoChecksKeepsTheRoutineRestart) {
    const cycle_result got = run(nginx_with({}));
    EXPECT_EQ(got.end, cycle_end::restarted);
    EXPECT_EQ(
        server_->calls(),
        (strings{"open 10.0.0.5:22 root secret",
                 "exec ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l",
                 "pause 1000", "pause 1000", "exec sudo systemctl restart nginx", "pause 1000",
                 "exec ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l",
                 "exec LC_ALL=C systemctl is-active nginx", "close"}));
}

// [watch] and [check.NAME] sections: back as they went, only what differs from the defaults
// written, and a refused value refusing the whole watch.
TEST(WatchSettings, IniRoundTripAndRefusals) {
    watch_settings w;
    w.unit = "webapp";
    w.restart_command = "systemctl --user restart webapp && sleep 1";
    w.grace_seconds = 45;
    w.checks = {http_check("web", 800), unit_check("state", "webapp.service"), own_check("ready")};
    const std::vector<ini_section> ini = watch_to_ini(w);
    ASSERT_EQ(ini.size(), 4u);
    EXPECT_EQ(ini[0].name, "watch");
    EXPECT_EQ(ini[1].name, "check.web");
    const watch_from_ini_result back = watch_from_ini(ini);
    EXPECT_EQ(back.refusal, "");
    EXPECT_EQ(back.watch, w);

    EXPECT_TRUE(watch_to_ini(watch_settings{}).empty());
    EXPECT_TRUE(watch_from_ini({{"confi", {{"ip", "1.2.3.4"}}}}).watch.is_default());

    struct refused {
        std::vector<std::pair<std::string, std::string>> watch_values;
        const char* reason_part;
    };
    const refused rows[] = {
        {{{"unit", "-bad unit"}}, "服务单元名"},
        {{{"unit", "a@b@c"}}, "服务单元名"},
        {{{"grace_seconds", "601"}}, "宽限时间"},
        {{{"grace_seconds", "ten"}}, "宽限时间"},
    };
    for (const refused& r : rows) {
        const watch_from_ini_result got = watch_from_ini({{"watch", r.watch_values}});
        EXPECT_NE(got.refusal.find(r.reason_part), std::string::npos) << got.refusal;
        EXPECT_TRUE(got.watch.is_default());
    }
    EXPECT_NE(
        watch_from_ini({{"check.x", {{"kind", "http"}, {"url", "ftp://x"}}}}).refusal.find("URL"),
        std::string::npos);
}

TEST(WatchSettings, DefaultRestartQuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(default_restart_command("webapp"), "sudo systemctl restart webapp");
    EXPECT_EQ(default_restart_command("getty@tty1.service"),
              "sudo systemctl restart getty@tty1.service");
    EXPECT_EQ(default_restart_command("a\\x2db"), "sudo systemctl restart 'a\\x2db'");
}

}  // namespace
}  // namespace vorn::test
