#include "guard/guard_cycle.h"
#include "guard/service_catalogue.h"
#include "support/fake_ssh.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::testing {
namespace {

using strings = std::vector<std::string>;

const std::string nginx_check = "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l";
const std::string nginx_restart = "sudo systemctl restart nginx";

class CycleFunction : public ::testing::Test {
  protected:
    cycle_result run(std::int32_t choice = 2) {
        server_->clear();
        server_->clock = at(10, 1);
        const cycle_request request{{"10.0.0.5", 22, "root", "secret"}, choice};
        return guard_worker(request, fake_seams(server_));
    }
    long count_of(const std::string& call) {
        const strings calls = server_->calls();
        return std::count(calls.begin(), calls.end(), call);
    }

    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
};

TEST_F(CycleFunction, SuccessfulCycleSendsCheckRestartRecheckInOrder) {
    server_->check_answers = {std::string("0\n"), std::string("1\n")};
    const cycle_result r = run();
    EXPECT_EQ(server_->calls(), (strings{"open 10.0.0.5:22 root secret", "exec " + nginx_check,
                                         "pause 1000", "pause 1000", "exec " + nginx_restart,
                                         "pause 1000", "exec " + nginx_check, "close"}));
    EXPECT_EQ(r.end, cycle_end::restarted);
    EXPECT_EQ(r.count, 0);  // restarted whatever the count says
    EXPECT_EQ(r.restart_status, 0);
    EXPECT_EQ(r.recount, 1);
    // Three one-second pauses: the cycle ends three seconds after it began.
    EXPECT_EQ(r.ended, at(10, 1, 3));
    EXPECT_TRUE(r.reason.empty());
}

TEST_F(CycleFunction, EachServiceSendsItsOwnCommands) {
    for (const service_option& row : service_catalogue()) {
        SCOPED_TRACE(row.choice);
        run(row.choice);
        const strings calls = server_->calls();
        ASSERT_EQ(calls.size(), 8u);
        EXPECT_EQ(calls[1], std::string("exec ") + row.check_command);
        EXPECT_EQ(calls[4], std::string("exec ") + row.restart_command);
        EXPECT_EQ(calls[6], std::string("exec ") + row.check_command);
    }
}

TEST_F(CycleFunction, RestartStatusAndRecountDecideTheOutcome) {
    struct row {
        const char* what;
        std::optional<int> status;
        std::string error;
        std::optional<std::string> recount;  // nullopt: the recheck itself fails
        cycle_end end;
        const char* text;
        const char* reason;  // a part of the logged reason; nullptr: there must be none
        bool rechecked;
    };
    const std::string sudo_words =
        "sudo: a terminal is required to read the password; either use the -S option to read "
        "from standard input or configure an askpass helper";
    const row rows[] = {
        {"exit 0, running", 0, "", std::string("1\n"), cycle_end::restarted, "已重启", nullptr,
         true},
        {"exit 0, several", 0, "", std::string(" 3\n"), cycle_end::restarted, "已重启", nullptr,
         true},
        {"exit 0, not running", 0, "", std::string("0\n"), cycle_end::not_running_after_restart,
         "重启后未运行", "no process", true},
        {"exit 0, recheck unreadable", 0, "", std::string("?\n"), cycle_end::no_answer,
         "查询无应答", "no count", true},
        {"exit 0, recheck lost", 0, "", std::nullopt, cycle_end::no_answer, "查询无应答",
         "connection lost", true},
        {"sudo wants a password", 1, sudo_words, std::string("1\n"), cycle_end::restart_failed,
         "重启失败", "a terminal is required", false},
        {"exit 1 without words", 1, "", std::string("1\n"), cycle_end::restart_failed, "重启失败",
         "exit status 1", false},
        {"no exit status", std::nullopt, "", std::string("1\n"), cycle_end::restart_failed,
         "重启失败", "no exit status", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        server_->check_answers = {std::string("1\n"), r.recount};
        server_->restart_status = r.status;
        server_->restart_error = r.error;
        const cycle_result got = run();
        EXPECT_EQ(got.end, r.end);
        EXPECT_EQ(outcome_text(got.end), r.text);
        EXPECT_EQ(got.restart_status, r.status);
        if (r.reason == nullptr) {
            EXPECT_EQ(got.reason, "");
        } else {
            EXPECT_NE(got.reason.find(r.reason), std::string::npos) << got.reason;
        }
        EXPECT_EQ(count_of("exec " + nginx_check), r.rechecked ? 2 : 1);
        EXPECT_EQ(server_->calls().back(), "close");
        server_->check_answers.clear();
    }
}

TEST_F(CycleFunction, PollsUntilAnAnswerWithinFifteenAttempts) {
    struct row {
        const char* what;
        std::deque<std::optional<std::string>> answers;
        long checks;
        cycle_end end;
    };
    std::deque<std::optional<std::string>> fourteen_empty(14, std::string());
    fourteen_empty[3] = std::nullopt;  // a failed command counts as no answer too
    auto answer_on_15th = fourteen_empty;
    answer_on_15th.push_back(std::string("3\n"));
    auto fifteen_empty = fourteen_empty;
    fifteen_empty.push_back(std::string());
    const row rows[] = {
        {"answer on the 1st", {std::string("2\n")}, 2, cycle_end::restarted},
        {"answer on the 15th", answer_on_15th, 16, cycle_end::restarted},
        {"fifteen empty answers", fifteen_empty, 15, cycle_end::no_answer},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        server_->check_answers = r.answers;
        const cycle_result got = run();
        EXPECT_EQ(count_of("exec " + nginx_check), r.checks);  // the recheck included
        EXPECT_EQ(count_of("exec " + nginx_restart), r.end == cycle_end::restarted ? 1 : 0);
        EXPECT_EQ(count_of("close"), 1);
        EXPECT_EQ(server_->calls().back(), "close");
        EXPECT_EQ(got.end, r.end);
        EXPECT_EQ(got.ended, server_->clock.load());
        // The failed attempt on the way is no reason once a later one answered.
        if (got.end == cycle_end::restarted) {
            EXPECT_EQ(got.reason, "");
        }
    }
}

TEST_F(CycleFunction, PollBudgetOfFifteenSeconds) {
    // Each attempt takes the command's time plus the one-second pause.
    struct row {
        const char* what;
        std::int64_t seconds_per_exec;
        long checks;
    };
    const row rows[] = {
        // Attempts start at 0, 4, 8, 12 s: the fifth would start at 16 s and is not made.
        {"16 s ends the poll", 3, 4},
        // Attempts start at 0, 5, 10, 15 s: exactly 15 s still gets its attempt.
        {"15 s still polls", 4, 4},
        // Attempts start at 0 and 15 s; the third would start at 30 s.
        {"slow answers", 14, 2},
        // The second attempt would start at 16 s.
        {"one slow answer", 15, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        server_->check_answers = std::deque<std::optional<std::string>>(20, std::string());
        server_->seconds_per_exec = r.seconds_per_exec;
        const cycle_result got = run();
        EXPECT_EQ(count_of("exec " + nginx_check), r.checks);
        EXPECT_EQ(count_of("exec " + nginx_restart), 0);
        EXPECT_EQ(server_->calls().back(), "close");
        EXPECT_EQ(got.end, cycle_end::poll_timed_out);
        EXPECT_EQ(outcome_text(got.end), "查询超时");
    }
}

TEST_F(CycleFunction, RefusedConnectionEndsAtOnceWithTheLayersReason) {
    server_->open_failure = ssh::failure::refused;
    const cycle_result got = run();
    EXPECT_EQ(server_->calls(), strings{"open 10.0.0.5:22 root secret"});
    EXPECT_EQ(got.end, cycle_end::connection_failed);
    EXPECT_EQ(outcome_text(got.end), "连接失败");
    EXPECT_EQ(got.ended, at(10, 1));
    EXPECT_NE(got.reason.find(ssh::failure_text(ssh::failure::refused)), std::string::npos);
    EXPECT_FALSE(got.count);
    EXPECT_FALSE(got.restart_status);
}

TEST_F(CycleFunction, NoServiceTouchesNothing) {
    for (std::int32_t choice : {0, 6, -1}) {
        const cycle_result got = run(choice);
        EXPECT_TRUE(server_->calls().empty());
        EXPECT_EQ(got.end, cycle_end::no_service);
        EXPECT_EQ(outcome_text(got.end), "");
    }
}

TEST(CycleText, CountReadsLeadingDigitsOnly) {
    struct row {
        const char* output;
        std::optional<std::int64_t> count;
    };
    const row rows[] = {
        {"1\n", 1},         {"  12\r\n", 12},     {"0", 0},
        {"", std::nullopt}, {"\n", std::nullopt}, {"-1\n", std::nullopt},
        {"3 extra", 3},     {"x3", std::nullopt}, {"99999999999999999999999", INT64_MAX},
    };
    for (const row& r : rows) EXPECT_EQ(parse_count(r.output), r.count) << r.output;
}

TEST(CycleText, LogLineNamesWhatHappenedButNeverThePassword) {
    const cycle_request request{{"srv.example", 2222, "ops", "hunter2-secret"}, 2};
    cycle_result failed;
    failed.end = cycle_end::restart_failed;
    failed.count = 1;
    failed.restart_status = 1;
    failed.reason = "sudo: a password is required";
    const std::string line = describe_cycle(request, failed);
    for (const char* part : {"ops@srv.example:2222", "Nginx", "count 1", "restart exit status 1",
                             "重启失败", "sudo: a password is required"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    EXPECT_EQ(line.find("hunter2"), std::string::npos);

    cycle_result ok;
    ok.end = cycle_end::restarted;
    ok.count = 1;
    ok.restart_status = 0;
    ok.recount = 1;
    ok.reason = "stale";
    EXPECT_EQ(describe_cycle(request, ok).find("reason"), std::string::npos);
}

TEST(CycleText, AlertsOnChangeNotOnRepeat) {
    struct row {
        std::optional<bool> previous;
        bool success;
        bool alert;
    };
    const row rows[] = {
        {std::nullopt, false, true}, {std::nullopt, true, false}, {true, false, true},
        {false, false, false},       {false, true, true},         {true, true, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(outcome_worth_alert(r.previous, r.success), r.alert)
            << (r.previous ? (*r.previous ? "success" : "failure") : "first") << " -> "
            << r.success;
    }
}

}  // namespace
}  // namespace vorn::testing
