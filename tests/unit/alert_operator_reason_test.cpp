#include "support/operator_text.h"
#include "alert/answer.h"
#include "alert/channel.h"
#include "alert/operator_reason.h"
#include "alert/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn::channel;
using vorn::channel_fault;
using vorn::delivery_cause;
using vorn::test::count_of;
using vorn::test::starts_with_cjk;

// Chinese first, the cause, after the dash what to do, then the words that came, once.
void expect_operator_text(const std::string& text, const std::string& cause,
                          const std::string& step, const std::string& detail) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(starts_with_cjk(text));
    const std::size_t dash = text.find("——");
    ASSERT_NE(dash, std::string::npos);
    EXPECT_NE(text.substr(0, dash).find(cause), std::string::npos);
    EXPECT_NE(text.substr(dash).find(step), std::string::npos);
    if (detail.empty()) {
        EXPECT_EQ(text.find("详情"), std::string::npos);
    } else {
        EXPECT_EQ(count_of(text, detail), 1u);
        EXPECT_TRUE(text.ends_with("。详情：" + detail));
    }
}

TEST(AlertOperatorReason, EveryDeliveryFailureSaysWhatHappenedAndWhatToDo) {
    struct row {
        delivery_cause cause;
        const char* said;
        const char* step;
    };
    const row rows[] = {
        {delivery_cause::robot_refused, "机器人拒收", "签名密钥"},
        {delivery_cause::http_error, "错误状态", "检查地址"},
        {delivery_cause::no_service_code, "不是机器人的应答", "Webhook"},
        {delivery_cause::redirect, "跳转", "最终地址"},
        {delivery_cause::answer_too_long, "回答过长", "检查地址"},
        {delivery_cause::timed_out, "超时", "防火墙"},
        {delivery_cause::name_not_resolved, "无法解析", "DNS"},
        {delivery_cause::connect_failed, "无法连接服务器", "主机和端口"},
        {delivery_cause::certificate_untrusted, "证书不受信任", "受信任机构签发的证书"},
        {delivery_cause::tls_failed, "TLS 加密握手失败", "TLS 端口"},
        {delivery_cause::tls_required, "不提供 TLS", "smtps://"},
        {delivery_cause::mail_login_refused, "拒绝登录", "授权码"},
        {delivery_cause::mail_refused, "拒收", "收件人地址"},
        {delivery_cause::cannot_start, "无法开始发送", "重试"},
        {delivery_cause::transfer_failed, "出错", "重试"},
        {delivery_cause::unusable_channel, "通道设置不可用", "检查此通道"},
    };
    for (const row& r : rows) {
        for (const std::string detail : {"", "535 5.7.8 words — of the server"}) {
            vorn::delivery_result result;
            result.cause = r.cause;
            result.detail = detail;
            expect_operator_text(vorn::operator_reason(result), r.said, r.step, detail);
        }
    }
    vorn::delivery_result ok;
    ok.delivered = true;
    ok.cause = delivery_cause::delivered;
    ok.detail = "errcode 0: ok";
    EXPECT_EQ(vorn::operator_reason(ok), "对方已接受。详情：errcode 0: ok");
}

channel robot(const std::string& address) {
    channel c{"1", "群", true, vorn::wecom_robot{}};
    std::get<vorn::wecom_robot>(c.config).secret.webhook_url = address;
    return c;
}

channel mail(const std::string& server, const std::string& from, const std::vector<std::string>& to,
             const std::string& user = "ops") {
    channel c{"5", "邮件", true, vorn::email_account{}};
    auto& m = std::get<vorn::email_account>(c.config);
    m.server_url = server;
    m.user = user;
    m.from = from;
    m.recipients = to;
    return c;
}

// Each way a channel cannot send, as the dialog says it; the log's English stays what it was.
TEST(AlertOperatorReason, ChannelSettingsThatCannotSendAreNamedInChinese) {
    vorn::generic_webhook hook;
    hook.content_type = "application/json\r\nX: y";
    hook.secret.url = "https://hooks.example.com/in";
    const std::string smtp = "smtp://mail.example.com:587";
    struct row {
        const char* what;
        channel c;
        channel_fault fault;
        const char* said;
        const char* step;
        std::string value;  // shown after the sentence
    };
    const std::vector<row> rows = {
        {"bad id",
         {"no spaces", "", true, vorn::wecom_robot{}},
         channel_fault::bad_id,
         "编号无效",
         "重新添加",
         "no spaces"},
        {"empty address", robot(""), channel_fault::no_address, "未填写地址", "完整地址", ""},
        {"not an address", robot("https://exa mple.com/x"), channel_fault::bad_address, "无法识别",
         "https://主机/路径", "https://exa mple.com/…"},
        {"plain http elsewhere", robot("http://192.0.2.1/x"), channel_fault::remote_plain_http,
         "http://", "改用 https://", "http://192.0.2.1/…"},
        {"ftp", robot("ftp://example.com/x"), channel_fault::not_https, "https://", "https 地址",
         "ftp://example.com/…"},
        {"content type",
         {"4", "", true, hook},
         channel_fault::bad_content_type,
         "内容类型",
         "application/json",
         ""},
        {"mail over https", mail("https://mail.example.com", "a@example.com", {"b@example.com"}),
         channel_fault::not_mail_scheme, "smtp://", "smtp://主机:587", "https://mail.example.com"},
        {"login in the address",
         mail("smtp://u:p@mail.example.com", "a@example.com", {"b@example.com"}),
         channel_fault::login_in_address, "用户名或密码", "登录名和密码栏",
         "smtp://mail.example.com"},
        {"control in the login", mail(smtp, "a@example.com", {"b@example.com"}, "o\tps"),
         channel_fault::control_in_login, "控制字符", "重新输入", ""},
        {"sender", mail(smtp, "not a mail", {"b@example.com"}), channel_fault::bad_sender, "发件人",
         "name@example.com", "not a mail"},
        {"no recipient", mail(smtp, "a@example.com", {}), channel_fault::no_recipient, "收件人",
         "至少填写一个", ""},
        {"recipient", mail(smtp, "a@example.com", {"b@example.com", "c@"}),
         channel_fault::bad_recipient, "收件人", "检查每个收件地址", "c@"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::optional<vorn::channel_defect> defect = vorn::channel_defect_of(r.c);
        ASSERT_TRUE(defect.has_value());
        EXPECT_EQ(defect->fault, r.fault);
        EXPECT_EQ(vorn::channel_problem(r.c), defect->words);
        EXPECT_EQ(defect->value, r.value);
        const std::string text = vorn::operator_reason(*defect);
        expect_operator_text(text, r.said, r.step, defect->value);
        // The secret part of an address never shows.
        EXPECT_EQ(text.find("u:p"), std::string::npos);
    }
    EXPECT_FALSE(vorn::channel_defect_of(robot("https://qyapi.weixin.qq.com/x?key=1")));
}

TEST(AlertOperatorReason, AnswersAreCutToAShortPrintableExcerpt) {
    const std::string long_text(200, 'x');
    struct row {
        const char* what;
        std::string body;
        std::string excerpt;
    };
    const std::vector<row> rows = {
        {"html page",
         "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 "
         "Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
         "502 Bad Gateway 502 Bad Gateway nginx"},
        {"tags glue no words together", "<p>one</p><p>two</p>", "one two"},
        {"an unclosed tag ends it", "before <script src=", "before"},
        {"long text", long_text, std::string(80, 'x') + "…"},
        {"long Chinese",
         std::string(100, ' ') +
             [] {
                 std::string s;
                 for (int i = 0; i < 100; ++i) s += "错";
                 return s;
             }(),
         [] {
             std::string s;
             for (int i = 0; i < 80; ++i) s += "错";
             return s + "…";
         }()},
        {"binary bytes",
         // Every byte of the literal, its leading NUL included, and not one past it.
         std::string("\x00\x01\xff\xfe"
                     "ok\x1b[31m\xc3\x28 fine\x7f\xc2\x85!",
                     22),
         "ok [31m ( fine !"},
        {"white space", " \t a \n\n  b\t", "a b"},
        {"bidi override",
         "abc\xE2\x80\xAE"
         "def",
         "abc def"},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(vorn::answer_excerpt(r.body), r.excerpt);
    }
}

// The excerpt is what the operator reads of an HTTP failure; the log keeps the whole line.
TEST(AlertOperatorReason, HttpAnswersCarryTheirStatusAndExcerpt) {
    const std::string page = "<html><body><h1>404 Not Found</h1>" + std::string(300, ' ') + "<p>" +
                             std::string(100, 'y') + "</p></body></html>";
    struct row {
        vorn::channel_kind kind;
        long status;
        std::string body;
        delivery_cause cause;
        std::string detail;
    };
    const std::vector<row> rows = {
        {vorn::channel_kind::webhook, 404, page, delivery_cause::http_error,
         "HTTP 404: 404 Not Found " + std::string(80 - 14, 'y') + "…"},
        {vorn::channel_kind::wecom, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})",
         delivery_cause::robot_refused, "errcode 93000: invalid webhook url"},
        {vorn::channel_kind::feishu, 200, "<b>maintenance</b>", delivery_cause::no_service_code,
         "HTTP 200: maintenance"},
        {vorn::channel_kind::dingtalk, 503, "", delivery_cause::http_error, "HTTP 503"},
        {vorn::channel_kind::webhook, 204, "", delivery_cause::delivered, "HTTP 204"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.detail);
        const vorn::service_answer a = vorn::read_answer(r.kind, r.status, r.body);
        EXPECT_EQ(a.cause, r.cause);
        EXPECT_EQ(a.detail, r.detail);
    }
}

}  // namespace
