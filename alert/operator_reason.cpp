#include "alert/operator_reason.h"

namespace vorn {
namespace {

std::string with_detail(std::string text, const std::string& detail) {
    if (!detail.empty()) text += "。详情：" + detail;
    return text;
}

const char* fault_text(channel_fault fault) {
    switch (fault) {
        case channel_fault::bad_id:
            return "通道编号无效——删除此通道后重新添加";
        case channel_fault::no_address:
            return "未填写地址——粘贴机器人或服务给出的完整地址";
        case channel_fault::bad_address:
            return "地址无法识别——检查地址是否完整，形如 https://主机/路径";
        case channel_fault::remote_plain_http:
            return "只有发往本机的地址可用 http://——改用 https:// 地址";
        case channel_fault::not_https:
            return "地址须以 https:// 开头——粘贴服务给出的 https 地址";
        case channel_fault::not_mail_scheme:
            return "邮件服务器地址须以 smtp:// 或 smtps:// 开头——例如 smtp://主机:587";
        case channel_fault::login_in_address:
            return "邮件服务器地址里含有用户名或密码——把它们从地址中删去，填到登录名和密码栏";
        case channel_fault::bad_content_type:
            return "内容类型须为一行——例如 application/json";
        case channel_fault::control_in_login:
            return "登录名或密码含有控制字符——重新输入登录名和密码";
        case channel_fault::bad_sender:
            return "发件人不是有效的邮件地址——填写形如 name@example.com 的地址";
        case channel_fault::no_recipient:
            return "未填写收件人——至少填写一个收件地址";
        case channel_fault::bad_recipient:
            return "收件人不是有效的邮件地址——检查每个收件地址，形如 name@example.com";
        case channel_fault::no_memory:
            break;
    }
    return "内存不足——关闭其他程序后再试";
}

const char* cause_text(const delivery_result& r) {
    switch (r.cause) {
        case delivery_cause::delivered:
            return "对方已接受";
        case delivery_cause::unusable_channel:
            return r.fault ? fault_text(*r.fault) : "通道设置不可用——检查此通道的设置";
        case delivery_cause::robot_refused:
            return "机器人拒收了消息——按其错误码检查地址、签名密钥和关键词设置";
        case delivery_cause::http_error:
            return "服务返回了错误状态——检查地址是否正确、服务是否可用";
        case delivery_cause::no_service_code:
            return "回答不是机器人的应答——检查地址是否指向机器人的 Webhook";
        case delivery_cause::redirect:
            return "服务要求跳转到别处，未跟随——填写跳转后的最终地址";
        case delivery_cause::answer_too_long:
            return "回答过长，未读取——检查地址是否指向机器人或 Webhook";
        case delivery_cause::timed_out:
            return "超时——检查网络、代理或防火墙";
        case delivery_cause::name_not_resolved:
            return "服务器名无法解析——检查地址中的主机名和本机的 DNS";
        case delivery_cause::connect_failed:
            return "无法连接服务器——检查地址中的主机和端口、网络或防火墙";
        case delivery_cause::certificate_untrusted:
            return "证书不受信任——检查地址中的主机名，或让服务器使用受信任机构签发的证书";
        case delivery_cause::tls_failed:
            return "与服务器的 TLS 加密握手失败——检查端口是否是服务器的 TLS 端口";
        case delivery_cause::tls_required:
            return "邮件服务器不提供 TLS 加密，未发送——改用 smtps:// 或支持 STARTTLS 的端口";
        case delivery_cause::mail_login_refused:
            return "邮件服务器拒绝登录——检查登录名和密码（许多邮箱须用授权码代替登录密码）";
        case delivery_cause::mail_refused:
            return "邮件服务器拒收——检查发件人和收件人地址";
        case delivery_cause::cannot_start:
            return "无法开始发送——重试一次，仍不行请查看日志";
        case delivery_cause::transfer_failed:
            break;
    }
    return "发送途中出错——检查网络和地址后重试";
}

}  // namespace

std::string operator_reason(const delivery_result& result) {
    return with_detail(cause_text(result), result.detail);
}

std::string operator_reason(const channel_defect& defect) {
    return with_detail(fault_text(defect.fault), defect.value);
}

}  // namespace vorn
