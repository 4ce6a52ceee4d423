/*
 * Turns a failure_cause into the Chinese sentence the operator sees, each naming what went wrong
 * and what to try next. cycle_text chooses by the cycle's cause and hands SSH causes to ssh_text.
 * ssh_text in turn hands refused logins to refused_login_text, which chooses by the kind of
 * refusal. operator_reason then appends the cause's detail after a fixed separator. cycle_failure
 * and ssh_cause build the causes; cycle_failure sets no SSH failure or refusal.
 */
#include "guard/operator_reason.h"

#include <utility>

namespace vorn {
namespace {

using ssh::failure;
using ssh::login_refusal;

// login_refusal::none, and any value no case names, falls to the general wording after the switch,
// so a refused login always gets a sentence.
const char* refused_login_text(login_refusal how) {
    switch (how) {
        case login_refusal::password_rejected:
            return "密码错误——检查用户名和密码";
        case login_refusal::keys_only:
            return "服务器只接受密钥登录，而没有一把密钥被接受——把公钥加入服务器的 "
                   "authorized_keys，或把密钥载入 ssh-agent";
        case login_refusal::unprotected_key:
            return "私钥文件其他用户可读，未被使用——对该文件执行 chmod 600 后再试";
        case login_refusal::jump_host_needs_key:
            return "跳板机不接受我们的任何密钥（输入的密码只交给目标服务器）——用 ssh-copy-id "
                   "为跳板机配置密钥，或把密钥载入 ssh-agent";
        case login_refusal::no_method:
            return "服务器不提供密码或键盘交互登录——改用密钥登录，或在服务器的 sshd 中启用密码"
                   "登录";
        case login_refusal::hung_up:
            return "尝试密钥时服务器断开了连接——减少 ssh-agent 中的密钥，或在 ~/.ssh/config "
                   "中为此主机设置 IdentitiesOnly";
        case login_refusal::none:
            break;
    }
    return "登录被拒——检查用户名、密码或密钥";
}

// protocol_error and none share the fallback pointing at sshd's log, so every SSH failure yields
// non-empty text.
const char* ssh_text(failure why, login_refusal how) {
    switch (why) {
        case failure::invalid_request:
            return "连接设置无效——检查主机、端口和用户名，以及 ~/.ssh/config 中此主机的设置";
        case failure::name_not_resolved:
            return "主机名无法解析——检查主机名的拼写和本机的 DNS 设置";
        case failure::refused:
            return "端口拒绝连接——检查 sshd 是否在运行、端口是否正确";
        case failure::timed_out:
            return "超时——检查网络或防火墙";
        case failure::auth_failed:
            return refused_login_text(how);
        case failure::host_key_changed:
            return "服务器的主机密钥与记录不符（重装系统后会这样，也可能有人冒充服务器）——"
                   "向服务器管理员核实新指纹，再从 known_hosts 中删去旧记录";
        case failure::host_key_other_type:
            return "本机 known_hosts 中此主机只记录了另一种类型的密钥——核实服务器的密钥后更新 "
                   "known_hosts";
        case failure::host_key_unverifiable:
            return "此主机的密钥只能由主机证书担保，而证书无法核验——把服务器的主机密钥直接记入 "
                   "known_hosts";
        case failure::known_hosts_unreadable:
            return "无法读取 known_hosts 文件——检查 ~/.ssh/known_hosts 的所有者和权限";
        case failure::connection_lost:
            return "连接中断——检查网络是否稳定、服务器是否正在重启";
        case failure::protocol_error:
        case failure::none:
            break;
    }
    return "与服务器的 SSH 通信出错——查看服务器上 sshd 的日志";
}

// Only cycle_cause::none, or a value no case names, yields the empty string. operator_reason
// passes that on unchanged, so a success has no reason.
const char* cycle_text(const failure_cause& why) {
    switch (why.cause) {
        case cycle_cause::ssh:
            return ssh_text(why.ssh, why.refusal);
        case cycle_cause::check_silent:
            return "进程查询命令没有输出——登录服务器手动运行查询命令，看它是否可用";
        case cycle_cause::check_timed_out:
            return "进程查询在 15 秒内没有应答——检查服务器负载和网络";
        case cycle_cause::sudo_password_withheld:
            return "服务器的 sudo 需要密码，而本次是密钥登录，输入的密码没有交给 "
                   "sudo——若它也是此服务器"
                   "的 sudo 密码，请在托盘菜单（或右击结果栏）的“sudo 密码…”中允许";
        case cycle_cause::sudo_password_rejected:
            return "服务器的 sudo 不接受所给的密码——检查此用户在服务器上的 sudo 密码，或在 sudoers "
                   "中为重启命令设置 NOPASSWD";
        case cycle_cause::sudo_not_allowed:
            return "服务器的 sudo 不允许此用户执行重启——在服务器的 sudoers 中为此用户授权 "
                   "systemctl "
                   "restart";
        case cycle_cause::no_such_unit:
            return "服务器上没有这个服务——确认服务已安装、所选的服务正确（systemctl "
                   "list-unit-files）";
        case cycle_cause::restart_command_failed:
            return "重启命令失败——在服务器上用 systemctl status 和 journalctl -xe 查看原因";
        case cycle_cause::no_restart_status:
            return "重启命令没有返回退出状态——登录服务器用 systemctl status 查看服务是否已重启";
        case cycle_cause::no_recount:
            return "重启后进程查询没有结果——登录服务器查看服务是否在运行";
        case cycle_cause::no_state_status:
            return "重启后查不到服务的状态——登录服务器用 systemctl status 查看";
        case cycle_cause::unit_not_active:
            return "重启后服务没有处于运行状态——用 systemctl status 和 journalctl -xe "
                   "查看它为何没有起来";
        case cycle_cause::no_process_after_restart:
            return "重启后没有该服务的进程在运行——查看服务日志，找出进程为何退出";
        case cycle_cause::check_warning:
            return "检查发出警告，未重启服务——查看该检查的回答，必要时登录服务器处理";
        case cycle_cause::check_still_failing:
            return "重启并等待宽限时间后，检查仍然失败——用 systemctl status 和 journalctl -xe "
                   "查看服务为何没有恢复";
        case cycle_cause::own_restart_refused:
            return "设置文件不属于当前用户，其中自定义的重启命令没有运行——用自己的设置文件，"
                   "或改用默认的重启命令";
        case cycle_cause::checks_no_answer:
            return "检查命令没有返回结果——检查网络和服务器负载";
        case cycle_cause::service_down:
            return "检查发现服务没有正常运行——守护按重启规则复查和重启；已停止重启或维护中时"
                   "请登录服务器处理";
        case cycle_cause::none:
            break;
    }
    return "";
}

}  // namespace

// For causes found by the cycle itself and not by SSH, so both SSH fields are set to none.
failure_cause cycle_failure(cycle_cause cause, std::string detail) {
    return {cause, ssh::failure::none, ssh::login_refusal::none, std::move(detail)};
}

failure_cause ssh_cause(ssh::failure why, ssh::login_refusal refusal, std::string detail) {
    return {cycle_cause::ssh, why, refusal, std::move(detail)};
}

// The detail is appended only when there is a sentence, so with cause none it is dropped as well.
// Example: restart_command_failed with detail "exit 1" gives the restart sentence followed by
// "。详情：exit 1".
std::string operator_reason(const failure_cause& why) {
    std::string text = cycle_text(why);
    if (text.empty()) return text;
    if (!why.detail.empty()) text += "。详情：" + why.detail;
    return text;
}

}  // namespace vorn
