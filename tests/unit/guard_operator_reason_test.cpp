/*
 * Checks how a failure cause becomes the sentence an operator reads, and that a guard cycle
 * reports the right cause. The first test builds one failure_cause per SSH failure and login
 * refusal through ssh_cause, and one per cycle_cause through cycle_failure, all with one shared
 * detail. It then checks the text's shape: CJK first, the cause before the "——", the advice after
 * it, and the detail once at the end. The second test scripts a fresh fake_server per row, runs
 * guard_worker over it through fake_seams, and compares the cause, SSH failure, refusal and detail
 * of the result. The operator_reason of each result must equal the operator_reason of its cause.
 */
#include "support/operator_text.h"
#include "guard/guard_cycle.h"
#include "guard/operator_reason.h"
#include "support/fake_ssh.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vorn::test {
namespace {

using ssh::failure;
using ssh::login_refusal;

// Each cause as the operator reads it: Chinese first, the cause, then after the dash what to do,
// and the words that came with it exactly once, at the end.
TEST(OperatorReason, EveryCauseSaysWhatHappenedAndWhatToDoInChinese) {
    struct row {
        failure_cause why;
        const char* cause;  // a part of the words before the dash
        const char* step;   // a part of the words after it
    };
    // The detail holds angle brackets and a single dash "—", which the "——" search cannot mistake
    // for the separator, and it must appear once, unchanged.
    const std::string detail = "the words <that> came — with it";
    // The refusal defaults to none, so the plain auth_failed row checks the generic login text
    // rather than one refusal's.
    const auto ssh_row = [&](failure f, login_refusal r = login_refusal::none) {
        return ssh_cause(f, r, detail);
    };
    const auto own = [&](cycle_cause c) { return cycle_failure(c, detail); };
    const row rows[] = {
        {ssh_row(failure::invalid_request), "连接设置无效", "~/.ssh/config"},
        {ssh_row(failure::name_not_resolved), "主机名无法解析", "DNS"},
        {ssh_row(failure::refused), "端口拒绝连接", "sshd 是否在运行"},
        {ssh_row(failure::timed_out), "超时", "网络或防火墙"},
        {ssh_row(failure::auth_failed, login_refusal::password_rejected), "密码错误",
         "检查用户名和密码"},
        {ssh_row(failure::auth_failed, login_refusal::keys_only), "只接受密钥登录",
         "authorized_keys"},
        {ssh_row(failure::auth_failed, login_refusal::unprotected_key), "私钥文件其他用户可读",
         "chmod 600"},
        {ssh_row(failure::auth_failed, login_refusal::jump_host_needs_key), "跳板机",
         "ssh-copy-id"},
        {ssh_row(failure::auth_failed, login_refusal::no_method), "不提供密码", "改用密钥登录"},
        {ssh_row(failure::auth_failed, login_refusal::hung_up), "服务器断开了连接",
         "IdentitiesOnly"},
        {ssh_row(failure::auth_failed), "登录被拒", "检查用户名、密码或密钥"},
        {ssh_row(failure::host_key_changed), "主机密钥与记录不符", "核实新指纹"},
        {ssh_row(failure::host_key_other_type), "另一种类型的密钥", "更新 known_hosts"},
        {ssh_row(failure::host_key_unverifiable), "主机证书", "直接记入 known_hosts"},
        {ssh_row(failure::known_hosts_unreadable), "无法读取 known_hosts", "所有者和权限"},
        {ssh_row(failure::connection_lost), "连接中断", "网络是否稳定"},
        {ssh_row(failure::protocol_error), "SSH 通信出错", "sshd 的日志"},
        {own(cycle_cause::check_silent), "没有输出", "手动运行查询命令"},
        {own(cycle_cause::check_timed_out), "15 秒内没有应答", "服务器负载"},
        {own(cycle_cause::sudo_password_withheld), "密钥登录", "“sudo 密码…”"},
        {own(cycle_cause::sudo_password_rejected), "sudo 不接受所给的密码", "NOPASSWD"},
        {own(cycle_cause::sudo_not_allowed), "sudo 不允许此用户", "sudoers"},
        {own(cycle_cause::no_such_unit), "没有这个服务", "确认服务已安装"},
        {own(cycle_cause::restart_command_failed), "重启命令失败", "journalctl"},
        {own(cycle_cause::no_restart_status), "没有返回退出状态", "systemctl status"},
        {own(cycle_cause::no_recount), "进程查询没有结果", "查看服务是否在运行"},
        {own(cycle_cause::no_state_status), "查不到服务的状态", "systemctl status"},
        {own(cycle_cause::unit_not_active), "没有处于运行状态", "journalctl"},
        {own(cycle_cause::no_process_after_restart), "没有该服务的进程", "查看服务日志"},
    };
    for (const row& r : rows) {
        const std::string text = operator_reason(r.why);
        SCOPED_TRACE(text);
        EXPECT_TRUE(starts_with_cjk(text));
        const std::size_t dash = text.find("——");
        ASSERT_NE(dash, std::string::npos);
        // The cause is searched only before the separator and the step only from the separator on,
        // so each must sit on its own side.
        EXPECT_NE(text.substr(0, dash).find(r.cause), std::string::npos);
        EXPECT_NE(text.substr(dash).find(r.step), std::string::npos);
        EXPECT_EQ(count_of(text, detail), 1u);
        // Without words there is no empty detail; with them they follow the sentence.
        failure_cause bare = r.why;
        bare.detail.clear();
        // An empty detail adds nothing. Otherwise the detail follows the bare sentence after
        // "。详情：", which is why it appears exactly once and last.
        EXPECT_EQ(text, operator_reason(bare) + "。详情：" + detail);
    }
    // A default failure_cause, with no cause at all, gives empty text.
    EXPECT_EQ(operator_reason(failure_cause{}), "");
}

// What the cycle found becomes the cause the operator is told, and its words the detail.
TEST(OperatorReason, CycleEndingsCarryTheirCause) {
    // This is sudo's complaint with its newline; the rows expect only its text, without the
    // newline, as detail.
    const std::string no_terminal = "sudo: a terminal is required to read the password\n";
    struct row {
        const char* what;
        std::function<void(fake_server&)> script;
        cycle_cause cause;
        failure ssh_failure;
        login_refusal refusal;
        std::string detail;
    };
    const row rows[] = {
        {"port closed",
         [](fake_server& s) {
             s.open_failure = failure::refused;
             s.open_detail = "connect: Connection refused";
         },
         cycle_cause::ssh, failure::refused, login_refusal::none, "connect: Connection refused"},
        {"password refused",
         [](fake_server& s) {
             s.open_failure = failure::auth_failed;
             s.open_refusal = login_refusal::password_rejected;
             s.open_detail = "password not accepted";
         },
         cycle_cause::ssh, failure::auth_failed, login_refusal::password_rejected,
         "password not accepted"},
        {"check prints nothing", [](fake_server& s) { s.check_answers.assign(20, std::string()); },
         cycle_cause::check_silent, failure::none, login_refusal::none, ""},
        {"check too slow",
         [](fake_server& s) {
             s.check_answers.assign(20, std::string());
             s.seconds_per_exec = 4;
         },
         cycle_cause::check_timed_out, failure::none, login_refusal::none, ""},
        {"password withheld after a key login",
         [&](fake_server& s) {
             // A key login whose restart hits sudo's password question is reported as the password
             // being withheld, with the first line of the error as detail.
             s.accepted_by = ssh::login_method::public_key;
             s.restart_status = 1;
             s.restart_error = no_terminal + "sudo: a password is required\n";
         },
         cycle_cause::sudo_password_withheld, failure::none, login_refusal::none,
         "sudo: a terminal is required to read the password"},
        {"sudo turns the password down",
         [&](fake_server& s) {
             // Here the restart is retried with the password. The retry's words still fail, and
             // the detail kept is the line "Sorry, try again." alone.
             s.restart_status = 1;
             s.restart_error = no_terminal;
             s.retry_status = 1;
             s.retry_words = "{prompt}Sorry, try again.\nsudo: 1 incorrect password attempt\n";
         },
         cycle_cause::sudo_password_rejected, failure::none, login_refusal::none,
         "Sorry, try again."},
        {"sudo still asks once it has the password",
         [&](fake_server& s) {
             // Even when the retry only repeats the terminal message, the cause is a rejected
             // password, not a withheld one.
             s.restart_status = 1;
             s.restart_error = no_terminal;
             s.retry_status = 1;
             s.retry_words = no_terminal;
         },
         cycle_cause::sudo_password_rejected, failure::none, login_refusal::none,
         "sudo: a terminal is required to read the password"},
        {"user not in sudoers",
         [](fake_server& s) {
             s.restart_status = 1;
             s.restart_error = "ops is not in the sudoers file.  This incident will be reported.\n";
         },
         cycle_cause::sudo_not_allowed, failure::none, login_refusal::none,
         "ops is not in the sudoers file.  This incident will be reported."},
        {"unit unknown to systemd",
         [](fake_server& s) {
             // Exit status 5 with systemd's not-found message is told apart as no_such_unit.
             s.restart_status = 5;
             s.restart_error = "Failed to restart nginx.service: Unit nginx.service not found.\n";
         },
         cycle_cause::no_such_unit, failure::none, login_refusal::none,
         "Failed to restart nginx.service: Unit nginx.service not found."},
        {"restart fails",
         [](fake_server& s) {
             // Exit status 1 with a message gives restart_command_failed with that message.
             // Without one, as in the next row, the detail is built from the status: "exit status
             // 1".
             s.restart_status = 1;
             s.restart_error = "Job for nginx.service failed.\n";
         },
         cycle_cause::restart_command_failed, failure::none, login_refusal::none,
         "Job for nginx.service failed."},
        {"restart fails silently", [](fake_server& s) { s.restart_status = 1; },
         cycle_cause::restart_command_failed, failure::none, login_refusal::none, "exit status 1"},
        {"restart without exit status", [](fake_server& s) { s.restart_status = std::nullopt; },
         cycle_cause::no_restart_status, failure::none, login_refusal::none, ""},
        {"connection lost at the recount",
         [](fake_server& s) {
             // The first check counts one process and the recount gets no answer. The cycle
             // reports connection_lost as an SSH cause, and the detail comes from the fake, since
             // the script sets none.
             s.check_answers = {std::string("1\n"), std::nullopt};
         },
         cycle_cause::ssh, failure::connection_lost, login_refusal::none,
         "Socket error: disconnected"},
        {"no count after the restart",
         [](fake_server& s) {
             // A recount that is not a number is no_recount; a recount of 0, further down, is
             // no_process_after_restart.
             s.check_answers = {std::string("1\n"), std::string("x\n")};
         },
         cycle_cause::no_recount, failure::none, login_refusal::none, ""},
        {"no state status", [](fake_server& s) { s.state_status = std::nullopt; },
         cycle_cause::no_state_status, failure::none, login_refusal::none, ""},
        {"unit inactive",
         [](fake_server& s) {
             // An inactive unit gives unit_not_active, with the state word trimmed of its newline
             // as detail.
             s.state_word = "inactive\n";
             s.state_status = 3;
         },
         cycle_cause::unit_not_active, failure::none, login_refusal::none, "inactive"},
        {"no process after the restart",
         [](fake_server& s) {
             s.check_answers = {std::string("1\n"), std::string("0\n")};
         },
         cycle_cause::no_process_after_restart, failure::none, login_refusal::none, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new server per row keeps one row's script from reaching the next.
        auto server = std::make_shared<fake_server>();
        r.script(*server);
        const cycle_result got =
            guard_worker(cycle_request{{"10.0.0.5", 22, "ops", "secret"}, 2}, fake_seams(server));
        // The ASSERT ends the test before any causes are compared for a cycle that restarted.
        ASSERT_NE(got.end, cycle_end::restarted);
        // Each mismatch prints the cycle's own reason text to show what it did say.
        EXPECT_EQ(got.why.cause, r.cause) << got.reason;
        EXPECT_EQ(got.why.ssh, r.ssh_failure) << got.reason;
        EXPECT_EQ(got.why.refusal, r.refusal) << got.reason;
        EXPECT_EQ(got.why.detail, r.detail) << got.reason;
        // The operator's words are the cause's, whatever the log's English says.
        EXPECT_EQ(operator_reason(got), operator_reason(got.why));
        EXPECT_TRUE(starts_with_cjk(operator_reason(got))) << operator_reason(got);
    }

    // A success has nothing to explain.
    auto server = std::make_shared<fake_server>();
    const cycle_result ok =
        guard_worker(cycle_request{{"10.0.0.5", 22, "ops", "secret"}, 2}, fake_seams(server));
    ASSERT_EQ(ok.end, cycle_end::restarted);
    EXPECT_EQ(operator_reason(ok), "");
}

}  // namespace
}  // namespace vorn::test
