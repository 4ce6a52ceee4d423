#include "alert/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn::alert_kind;

struct step {
    std::int64_t at;
    bool success;
    std::optional<alert_kind> expected;
};

struct scenario {
    const char* what;
    int reminder_hours;
    std::int64_t muted_until;
    std::vector<step> steps;
};

constexpr auto none = std::nullopt;
constexpr auto failure = alert_kind::failure;
constexpr auto recovery = alert_kind::recovery;
constexpr auto reminder = alert_kind::reminder;

TEST(AlertPolicy, OutcomesCallForFailureRecoveryAndReminders) {
    const std::vector<scenario> scenarios = {
        {"success first: nothing to say", 0, 0, {{0, true, none}, {60, true, none}}},
        {"failure first alerts; the repeat does not; the recovery does",
         0,
         0,
         {{0, false, failure},
          {60, false, none},
          {120, true, recovery},
          {180, true, none},
          {240, false, failure}}},
        {"a reminder every 2 h since the last alert",
         2,
         0,
         {{0, false, failure},
          {3600, false, none},
          {7199, false, none},
          {7200, false, reminder},
          {7300, false, none},
          {14399, false, none},
          {14400, false, reminder},
          {15000, true, recovery},
          {20000, false, failure},
          {27199, false, none},
          {27200, false, reminder}}},
        {"reminders off", 0, 0, {{0, false, failure}, {360000, false, none}}},
        {"muted alerts are not sent, and count as sent",
         1,
         1800,
         {{0, false, none}, {1799, false, none}, {3600, false, reminder}, {3700, true, recovery}}},
        {"a recovery while muted is not sent; after the mute alerts flow again",
         0,
         1000,
         {{0, false, none}, {500, true, none}, {1000, false, failure}, {1100, true, recovery}}},
        {"a clock set back does not hold reminders until it catches up",
         1,
         0,
         {{100000, false, failure},
          {5000, false, none},
          {8599, false, none},
          {8600, false, reminder}}},
        {"a negative reminder interval is off", -3, 0, {{0, false, failure}, {99999, false, none}}},
    };
    for (const scenario& s : scenarios) {
        vorn::outcome_memory memory;
        const vorn::alert_rules rules{s.reminder_hours, s.muted_until};
        for (const step& st : s.steps) {
            EXPECT_EQ(vorn::decide_alert(memory, st.success, st.at, rules), st.expected)
                << s.what << ", at " << st.at;
        }
    }
}

TEST(AlertPolicy, MessagesSayWhatTheLogSaysAndNoSecret) {
    const vorn::alert_facts facts{"10.0.0.5", "nginx", "重启失败", "2024-02-29 13:05:09",
                                  "sudo: a password is required\n(tried 'hunter2-secret')"};
    struct text_case {
        alert_kind kind;
        const char* summary;
        const char* body;
    };
    const std::vector<text_case> cases = {
        {failure, "【故障】 nginx @ 10.0.0.5: 重启失败",
         "服务器：10.0.0.5\n服务：nginx\n结果：重启失败\n时间：2024-02-29 13:05:09\n"
         "原因：sudo: a password is required (tried '***')"},
        {reminder, "【仍未恢复】 nginx @ 10.0.0.5: 重启失败",
         "服务器：10.0.0.5\n服务：nginx\n结果：重启失败\n时间：2024-02-29 13:05:09\n"
         "原因：sudo: a password is required (tried '***')"},
        {alert_kind::test, "【测试】 vorn-guard 告警通道测试",
         "这是一条测试消息，收到即说明此告警通道可用。\n服务器：10.0.0.5\n时间：2024-02-29 "
         "13:05:09"},
    };
    for (const text_case& c : cases) {
        const vorn::alert a = vorn::compose_alert(c.kind, facts, {"hunter2-secret"});
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.summary, c.summary);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.reason, "sudo: a password is required (tried '***')");
    }
    // A recovery has no reason line; a value cannot add lines of its own.
    const vorn::alert recovered = vorn::compose_alert(
        recovery, {"host\nFAKE: line", "nginx", "已重启", "2024-02-29 13:10:00", ""});
    EXPECT_EQ(recovered.summary, "【恢复】 nginx @ host FAKE: line: 已重启");
    EXPECT_EQ(recovered.body,
              "服务器：host FAKE: line\n服务：nginx\n结果：已重启\n时间：2024-02-29 13:10:00");
}

// The server's own lines on the unit follow the reason under headings of their own, each one
// line, secrets blotted out, and within the bytes every robot takes: the journal's oldest lines
// give way first.
TEST(AlertPolicy, TheServersLinesOnTheUnitFollowTheReason) {
    vorn::alert_facts facts{"10.0.0.5", "webapp", "重启后未运行", "2024-02-29 13:05:09",
                            "检查“web”仍然失败"};
    facts.status_lines = {"● webapp.service - Web app", "Active: failed\r\nFAKE: line"};
    facts.journal_lines = {"started with password hunter2-secret", "exited, code=1"};
    const vorn::alert a = vorn::compose_alert(failure, facts, {"hunter2-secret"});
    EXPECT_EQ(a.body,
              "服务器：10.0.0.5\n服务：webapp\n结果：重启后未运行\n时间：2024-02-29 13:05:09\n"
              "原因：检查“web”仍然失败\n"
              "服务器上的状态（systemctl status）：\n● webapp.service - Web app\n"
              "Active: failed  FAKE: line\n"
              "服务器上的日志（journalctl）：\nstarted with password ***\nexited, code=1");

    // Long lines: the last journal lines and the status's head stay, within the bound.
    facts.status_lines.assign(12, std::string(150, 's'));
    facts.journal_lines.clear();
    for (int i = 0; i < 20; ++i)
        facts.journal_lines.push_back("j" + std::to_string(i) + std::string(150, 'j'));
    const vorn::alert big = vorn::compose_alert(failure, facts);
    const std::size_t from = big.body.find("服务器上的状态");
    ASSERT_NE(from, std::string::npos);
    EXPECT_LE(big.body.size() - from, vorn::alert_evidence_bytes + 200);
    EXPECT_EQ(big.body.find("服务器上的日志"), std::string::npos);
    EXPECT_NE(big.body.find(std::string(150, 's')), std::string::npos);
    facts.status_lines = {"Active: failed"};
    const vorn::alert tail = vorn::compose_alert(failure, facts);
    EXPECT_NE(tail.body.find("\nj19"), std::string::npos);
    EXPECT_EQ(tail.body.find("\nj0j"), std::string::npos);
    EXPECT_LE(tail.body.size(), vorn::alert_evidence_bytes + 400);
}

// A message without a server (a channel tested before one is typed) says so on its server line.
TEST(AlertPolicy, AMessageWithoutAServerSaysNoneWasTyped) {
    const struct {
        alert_kind kind;
        const char* server;
        const char* line;
    } rows[] = {
        {alert_kind::test, "", "服务器：（未填写）"},
        {alert_kind::test, "192.0.2.7", "服务器：192.0.2.7"},
        {failure, "", "服务器：（未填写）"},
        {alert_kind::test, "\n", "服务器：（未填写）"},  // nothing that shows on a line
    };
    for (const auto& r : rows) {
        const vorn::alert a = vorn::compose_alert(
            r.kind, {r.server, "vorn-guard", "测试", "2024-02-29 13:05:09", ""});
        std::vector<std::string> lines;
        std::istringstream body(a.body);
        for (std::string line; std::getline(body, line);) lines.push_back(line);
        EXPECT_NE(std::find(lines.begin(), lines.end(), r.line), lines.end())
            << "server \"" << r.server << "\" in\n"
            << a.body;
        // The placeholder is the message's wording; the field channels get stays as given.
        EXPECT_EQ(a.server.find("未填写"), std::string::npos) << a.server;
    }
}

// A server's reason reaches a phone as the log has it: no character that breaks the line or
// turns the rest of it around (a right-to-left override would show "gnp.exe" as "exe.png").
TEST(AlertPolicy, ReasonsCannotBreakOrReorderTheMessage) {
    const struct {
        const char* what;
        const char* reason;
        const char* shown;
    } rows[] = {
        {"right-to-left override", "bad \u202Egnp.exe", "bad  gnp.exe"},
        {"isolate and pop", "a\u2067b\u2069c", "a b c"},
        {"marks", "x\u200Fy\u200Ez\u061C", "x y z"},
        {"line and paragraph separators", "one\u2028two\u2029three", "one two three"},
        {"C1 next line", "one\u0085two", "one two"},
        {"escape and bell",
         "\x1B]0;owned\x07"
         "done",
         "]0;owned done"},
        {"Chinese passes", "服务失败", "服务失败"},
    };
    for (const auto& r : rows) {
        const vorn::alert a = vorn::compose_alert(
            failure, {"10.0.0.5", "nginx", "重启失败", "2024-02-29 13:05:09", r.reason});
        EXPECT_EQ(a.reason, r.shown) << r.what;
        EXPECT_NE(a.body.find(std::string("原因：") + r.shown), std::string::npos) << r.what;
    }
}

}  // namespace
