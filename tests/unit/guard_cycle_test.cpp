#include "guard/guard_cycle.h"
#include "guard/service_catalogue.h"
#include "support/fake_ssh.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vorn::test {
namespace {

using strings = std::vector<std::string>;

const std::string nginx_check = "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l";
const std::string nginx_restart = "sudo systemctl restart nginx";
const std::string nginx_state = "LC_ALL=C systemctl is-active nginx";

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
    EXPECT_EQ(server_->calls(),
              (strings{"open 10.0.0.5:22 root secret", "exec " + nginx_check, "pause 1000",
                       "pause 1000", "exec " + nginx_restart, "pause 1000", "exec " + nginx_check,
                       "exec " + nginx_state, "close"}));
    EXPECT_EQ(r.end, cycle_end::restarted);
    EXPECT_EQ(r.count, 0);  // restarted whatever the count says
    EXPECT_EQ(r.restart_status, 0);
    EXPECT_EQ(r.recount, 1);
    EXPECT_EQ(r.state_status, 0);
    // Three one-second pauses: the cycle ends three seconds after it began.
    EXPECT_EQ(r.ended, at(10, 1, 3));
    EXPECT_TRUE(r.reason.empty());
}

TEST_F(CycleFunction, EachServiceSendsItsOwnCommands) {
    for (const service_option& row : service_catalogue()) {
        SCOPED_TRACE(row.choice);
        run(row.choice);
        const strings calls = server_->calls();
        ASSERT_EQ(calls.size(), 9u);
        EXPECT_EQ(calls[1], std::string("exec ") + row.check_command);
        EXPECT_EQ(calls[4], std::string("exec ") + row.restart_command);
        EXPECT_EQ(calls[6], std::string("exec ") + row.check_command);
        EXPECT_EQ(calls[7], std::string("exec ") + row.state_command);
    }
}

TEST_F(CycleFunction, RestartStatusRecountAndUnitStateDecideTheOutcome) {
    struct unit_state {
        std::string word;
        std::optional<int> status;
    };
    // What `systemctl is-active` prints and exits with, as systemd documents it: 0 only for an
    // active unit, 3 for every other state (one that died after starting is "failed", one that
    // systemd keeps restarting is "activating").
    const unit_state active{"active\n", 0};
    const unit_state failed{"failed\n", 3};
    const unit_state activating{"activating\n", 3};
    struct row {
        const char* what;
        std::optional<int> status;
        std::string error;
        std::optional<std::string> recount;  // nullopt: the recheck itself fails
        unit_state unit;
        cycle_end end;
        const char* text;
        const char* reason;  // a part of the logged reason; nullptr: there must be none
        int rechecks;        // the count again and the unit's state, as far as they got
    };
    const row rows[] = {
        {"exit 0, running", 0, "", std::string("1\n"), active, cycle_end::restarted, "已重启",
         nullptr, 2},
        {"exit 0, several", 0, "", std::string(" 3\n"), active, cycle_end::restarted, "已重启",
         nullptr, 2},
        {"exit 0, not running", 0, "", std::string("0\n"), active,
         cycle_end::not_running_after_restart, "重启后未运行", "no process", 2},
        {"exit 0, counted but the unit died", 0, "", std::string("1\n"), failed,
         cycle_end::not_running_after_restart, "重启后未运行",
         "not active after the restart: failed", 2},
        {"exit 0, counted but systemd restarts it again and again", 0, "", std::string("2\n"),
         activating, cycle_end::not_running_after_restart, "重启后未运行", "activating", 2},
        {"exit 0, state without a word",
         0,
         "",
         std::string("1\n"),
         {"", 4},
         cycle_end::not_running_after_restart,
         "重启后未运行",
         "exit status 4",
         2},
        {"exit 0, no state",
         0,
         "",
         std::string("1\n"),
         {"", std::nullopt},
         cycle_end::no_answer,
         "查询无应答",
         "no exit status from systemctl is-active",
         2},
        {"exit 0, recheck unreadable", 0, "", std::string("?\n"), active, cycle_end::no_answer,
         "查询无应答", "no count", 1},
        {"exit 0, recheck lost", 0, "", std::nullopt, active, cycle_end::no_answer, "查询无应答",
         "connection lost", 1},
        // sudo's refusal for want of a password, and its retry: guard_sudo_retry_test.
        // The reason stays the UTF-8 the server wrote; only the count is converted.
        {"systemctl in Chinese", 1, "服务失败", std::string("1\n"), active,
         cycle_end::restart_failed, "重启失败", "服务失败", 0},
        {"exit 1 without words", 1, "", std::string("1\n"), active, cycle_end::restart_failed,
         "重启失败", "exit status 1", 0},
        {"no exit status", std::nullopt, "", std::string("1\n"), active, cycle_end::restart_failed,
         "重启失败", "no exit status", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        server_->check_answers = {std::string("1\n"), r.recount};
        server_->restart_status = r.status;
        server_->restart_error = r.error;
        server_->state_word = r.unit.word;
        server_->state_status = r.unit.status;
        const cycle_result got = run();
        EXPECT_EQ(got.end, r.end);
        EXPECT_EQ(outcome_text(got.end), r.text);
        EXPECT_EQ(got.restart_status, r.status);
        if (r.reason == nullptr) {
            EXPECT_EQ(got.reason, "");
        } else {
            EXPECT_NE(got.reason.find(r.reason), std::string::npos) << got.reason;
        }
        EXPECT_EQ(count_of("exec " + nginx_check) + count_of("exec " + nginx_state),
                  1 + r.rechecks);
        EXPECT_EQ(got.state_status, r.rechecks == 2 ? r.unit.status : std::nullopt);
        EXPECT_EQ(server_->calls().back(), "close");
        server_->check_answers.clear();
    }
}

// A connection that breaks at one command of the cycle, before the server got it or after it
// ran. Nothing is retried on a broken session. Before or during the restart no exit status comes
// back, which is a failed restart whether or not the server restarted; after it, no answer.
TEST_F(CycleFunction, ConnectionLostAtEachCommand) {
    struct row {
        int command;  // 1 check, 2 restart, 3 count again, 4 unit state
        lost when;
        cycle_end end;
        int restarts_run;  // restarts that reached the server
        long checks;       // check commands tried, the count after the restart included
    };
    const row rows[] = {
        // The first check: every later attempt meets the dead session until the poll runs out.
        {1, lost::before_sent, cycle_end::no_answer, 0, 15},
        {1, lost::after_sent, cycle_end::no_answer, 0, 15},
        // Between the check and the restart: the restart never reached the server.
        {2, lost::before_sent, cycle_end::restart_failed, 0, 1},
        // The restart ran, its exit status was lost on the way back.
        {2, lost::after_sent, cycle_end::restart_failed, 1, 1},
        {3, lost::before_sent, cycle_end::no_answer, 1, 2},
        {3, lost::after_sent, cycle_end::no_answer, 1, 2},
        {4, lost::before_sent, cycle_end::no_answer, 1, 2},
        {4, lost::after_sent, cycle_end::no_answer, 1, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.command) +
                     (r.when == lost::before_sent ? " before sent" : " after sent"));
        server_->losses = {{r.command, r.when}};
        server_->restarts_run = 0;
        const cycle_result got = run();
        EXPECT_EQ(got.end, r.end);
        EXPECT_EQ(server_->restarts_run, r.restarts_run);
        EXPECT_EQ(count_of("exec " + nginx_check), r.checks);
        EXPECT_EQ(count_of("exec " + nginx_restart), r.command >= 2 ? 1 : 0);
        EXPECT_NE(got.reason.find(ssh::failure_text(ssh::failure::connection_lost)),
                  std::string::npos)
            << got.reason;
        if (r.end == cycle_end::restart_failed) {
            EXPECT_FALSE(got.restart_status);
            EXPECT_FALSE(got.recount);
        }
        EXPECT_EQ(count_of("close"), 1);
        EXPECT_EQ(server_->calls().back(), "close");
    }
}

// What a catalogue check command prints on a server whose `ps aux` shows `listing`: bash and grep
// run the command as the server would, with `ps` answered from the sample.
std::string count_on_server(const std::string& check_command, const std::string& listing) {
    const test::temp_dir dir;
    const std::string sample = dir.file("ps");
    const std::string script = dir.file("check");
    std::ofstream(sample) << listing;
    std::ofstream(script) << "ps() { cat '" << sample << "'; }\n" << check_command << "\n";
    return test::command_output("bash '" + script + "'");
}

// After a restart that exited 0, processes the check's grep counts are not proof that the service
// runs: its log followed with tail, a client, or the server's own user match as well. The unit's
// state decides; the count still has to find something.
TEST_F(CycleFunction, LookAlikeProcessesDoNotMakeADeadServiceRestarted) {
    const std::string head =
        "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
        "root 1 0.0 0.1 167744 11800 ? Ss 09:12 0:01 /sbin/init\n";
    const std::string mysqld =
        "mysql 812 0.4 9.8 2418604 396212 ? Ssl 10:01 0:02 /usr/sbin/mysqld\n";
    const std::string tail_log =
        "root 2210 0.0 0.0 5472 1020 pts/0 S+ 09:40 0:00 tail -f /var/log/mysql/error.log\n";
    const std::string client =
        "ops 2302 0.0 0.2 27300 9800 pts/1 S+ 09:55 0:00 mysql -u ops -p shop\n";
    const std::string grep_itself = "ops 2400 0.0 0.0 6332 2100 ? S 10:01 0:00 grep mysql\n";
    const std::string apache_tail =
        "root 2211 0.0 0.0 5472 1020 pts/0 S+ 09:40 0:00 tail -f /var/log/apache2/error.log\n";
    const std::string nginx_master =
        "root 900 0.0 0.1 55200 1800 ? Ss 10:01 0:00 nginx: master process /usr/sbin/nginx\n";
    struct row {
        const char* what;
        int choice;
        std::string listing;  // `ps aux` after the restart
        std::string state_word;
        int state_status;
        cycle_end end;
    };
    const row rows[] = {
        {"mysql runs", 3, head + mysqld + grep_itself, "active\n", 0, cycle_end::restarted},
        {"mysql runs, a client too", 3, head + mysqld + client, "active\n", 0,
         cycle_end::restarted},
        {"mysql died after starting, its log followed", 3, head + tail_log + grep_itself,
         "failed\n", 3, cycle_end::not_running_after_restart},
        {"mysql died after starting, a client left", 3, head + client, "failed\n", 3,
         cycle_end::not_running_after_restart},
        {"mysql restarted again and again by systemd", 3, head + tail_log, "activating\n", 3,
         cycle_end::not_running_after_restart},
        {"mysqld died after starting, its log followed", 5, head + tail_log, "failed\n", 3,
         cycle_end::not_running_after_restart},
        {"mysqld active but nothing counted", 5, head + client, "active\n", 0,
         cycle_end::not_running_after_restart},
        {"apache died after starting, its log followed", 1, head + apache_tail, "inactive\n", 3,
         cycle_end::not_running_after_restart},
        {"nginx runs", 2, head + nginx_master, "active\n", 0, cycle_end::restarted},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const service_option* service = service_by_choice(r.choice);
        ASSERT_NE(service, nullptr);
        const std::string before = count_on_server(service->check_command, head + mysqld);
        const std::string after = count_on_server(service->check_command, r.listing);
        ASSERT_TRUE(parse_count(after)) << "the sample's count did not run: " << after;
        server_->check_answers = {before, after};
        server_->state_word = r.state_word;
        server_->state_status = r.state_status;
        const cycle_result got = run(r.choice);
        EXPECT_EQ(got.end, r.end) << "counted " << after;
        EXPECT_EQ(got.recount, parse_count(after));
        EXPECT_EQ(count_of(std::string("exec ") + service->state_command), 1);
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

TEST_F(CycleFunction, LoginNoticeReachesTheLogLineWhateverTheOutcome) {
    server_->open_notice = "the host key of h is not recorded in /x/known_hosts: Permission denied";
    const cycle_request request{{"10.0.0.5", 22, "root", "secret"}, 2};
    for (const std::optional<int> status : {std::optional<int>(0), std::optional<int>(1)}) {
        server_->restart_status = status;
        const cycle_result got = run();
        EXPECT_EQ(got.notice, server_->open_notice);
        const std::string line = describe_cycle(request, got);
        EXPECT_NE(line.find("notice: " + server_->open_notice), std::string::npos) << line;
    }
    server_->open_notice.clear();
    server_->restart_status = 0;
    EXPECT_EQ(describe_cycle(request, run()).find("notice"), std::string::npos);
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
    ok.state_status = 0;
    ok.reason = "stale";
    EXPECT_EQ(describe_cycle(request, ok).find("reason"), std::string::npos);
    EXPECT_NE(
        describe_cycle(request, ok).find("recount 1, is-active exit status 0, outcome 已重启"),
        std::string::npos)
        << describe_cycle(request, ok);
}

// A restart that brought back a service the check found stopped is told apart from a routine
// one in every word a result is told in; only the ending counts otherwise.
TEST(CycleText, BroughtBackIsToldApartFromARoutineRestart) {
    struct row {
        cycle_end end;
        std::optional<std::int64_t> count;
        bool paused;
        const char* sentence;
        const char* label;
    };
    const row rows[] = {
        {cycle_end::restarted, 1, false, "已重启", "已重启"},
        {cycle_end::restarted, 3, false, "已重启", "已重启"},
        {cycle_end::restarted, 0, false, "服务曾停止，已拉起", "已拉起"},
        {cycle_end::not_running_after_restart, 0, false, "重启后未运行", "重启后未运行"},
        {cycle_end::restart_failed, 0, false, "重启失败", "重启失败"},
        {cycle_end::no_answer, 0, false, "查询无应答", "查询无应答"},
        {cycle_end::connection_failed, std::nullopt, false, "连接失败", "连接失败"},
        {cycle_end::connection_failed, std::nullopt, true, "登录被拒，守护已暂停", "被拒·已暂停"},
    };
    for (const row& r : rows) {
        cycle_result result;
        result.end = r.end;
        result.count = r.count;
        SCOPED_TRACE(r.sentence);
        EXPECT_EQ(outcome_text(result, r.paused), r.sentence);
        EXPECT_EQ(outcome_label_text(result, r.paused), r.label);
        // The ending the rest of the code relies on keeps its own word.
        if (r.end == cycle_end::restarted) {
            EXPECT_EQ(outcome_text(result.end), "已重启");
        }
    }
}

TEST_F(CycleFunction, StoppedServiceBroughtBackSaysSoInItsLogLine) {
    server_->check_answers = {std::string("0\n"), std::string("1\n")};
    const cycle_result r = run();
    EXPECT_EQ(r.end, cycle_end::restarted);
    EXPECT_TRUE(brought_back(r));
    const std::string line = describe_cycle({{"10.0.0.5", 22, "root", "secret"}, 2}, r);
    EXPECT_NE(line.find("count 0, restart exit status 0, recount 1"), std::string::npos) << line;
    EXPECT_NE(line.find("outcome 服务曾停止，已拉起"), std::string::npos) << line;

    server_->check_answers = {std::string("1\n"), std::string("1\n")};
    EXPECT_FALSE(brought_back(run()));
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
}  // namespace vorn::test
