// Delivery through libcurl to local servers that play the chat robots' APIs over HTTPS and a
// mail server with STARTTLS or implicit TLS: the servers check shape and signature (Python's
// hmac as the judge) and answer as the services do. A test certificate authority is made here
// and handed in through the CA seam; nothing is installed anywhere.

#include "alert/channel_format.h"
#include "alert/delivery.h"
#include "alert/operator_reason.h"
#include "alert/policy.h"

#include "support/alert_servers.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/loopback.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vorn::test::closed_port;

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::channel;
using vorn::test::shell_quote;

const std::string python = VORN_PYTHON3;
const std::string servers_dir = VORN_ALERT_SERVERS_DIR;
const std::string dingtalk_secret = "SECd1n6ta1k+s3cr3t/with=base64ish";
const std::string feishu_secret = "fe1shu-s3cr3t-7Hk2";
const std::string token = "0123456789abcdef0123456789abcdef";
const std::string mail_user = "alerts@example.com";
const std::string mail_password = "m@il-pa55word";

using vorn::test::local_server;

local_server start_robots(const fs::path& dir, const std::string& cert) {
    return vorn::test::start_robots(python, servers_dir, dir, cert,
                                    {token, dingtalk_secret, feishu_secret});
}

local_server start_mail(const fs::path& dir, const std::string& tls) {
    return vorn::test::start_mail(python, servers_dir, dir, tls, mail_user, mail_password);
}

std::vector<json> log_entries(const std::string& path) {
    std::vector<json> out;
    std::istringstream lines(vorn::test::read_file(path));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
}

vorn::alert sample_alert() {
    return vorn::compose_alert(vorn::alert_kind::failure,
                               {"10.0.0.5", "nginx", "重启失败", "2024-02-29 13:05:09",
                                "sudo: \"a\" password is required <@all> \\ end"});
}

class AlertDelivery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "vorn-alert-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = new fs::path(pattern);
        ASSERT_TRUE(vorn::test::make_test_certificates(*dir))
            << "openssl could not make the test certificates";
        good = new local_server(start_robots(*dir, "good"));
        wrong = new local_server(start_robots(*dir, "wrong"));
        plain = new local_server(start_robots(*dir, ""));
        starttls = new local_server(start_mail(*dir, "starttls"));
        implicit = new local_server(start_mail(*dir, "implicit"));
        no_tls = new local_server(start_mail(*dir, "none"));
        for (const local_server* s : {good, wrong, plain, starttls, implicit, no_tls}) {
            ASSERT_GT(s->port, 0) << "a local server did not start; python3-aiosmtpd and "
                                     "openssl come from scripts/setup.sh";
        }
    }
    static void TearDownTestSuite() {
        for (local_server* s : {good, wrong, plain, starttls, implicit, no_tls}) delete s;
        if (dir != nullptr) {
            std::error_code ignored;
            fs::remove_all(*dir, ignored);
        }
        delete dir;
    }

    static vorn::delivery_options options(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        vorn::delivery_options o;
        o.timeout = timeout;
        o.ca_file = (*dir / "ca.pem").string();
        return o;
    }

    static std::string url(const local_server& s, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(s.port) + path;
    }

    // No secret of the channel in anything the delivery hands back.
    static void expect_no_secret(const vorn::delivery_result& r, const channel& c,
                                 const std::string& what) {
        for (const std::string& secret : vorn::secrets_in(c)) {
            if (secret.size() < 4) continue;
            EXPECT_EQ(r.answer.find(secret), std::string::npos) << what << ": " << r.answer;
            EXPECT_EQ(r.line.find(secret), std::string::npos) << what << ": " << r.line;
        }
    }

    static inline fs::path* dir = nullptr;
    static inline local_server* good = nullptr;
    static inline local_server* wrong = nullptr;
    static inline local_server* plain = nullptr;
    static inline local_server* starttls = nullptr;
    static inline local_server* implicit = nullptr;
    static inline local_server* no_tls = nullptr;
};

channel wecom(const std::string& address) {
    channel c{"1", "企业微信", true, vorn::wecom_robot{}};
    std::get<vorn::wecom_robot>(c.config).secret.webhook_url = address;
    return c;
}
channel dingtalk(const std::string& address, const std::string& secret) {
    channel c{"2", "钉钉", true, vorn::dingtalk_robot{}};
    auto& r = std::get<vorn::dingtalk_robot>(c.config);
    r.secret.webhook_url = address;
    r.secret.signing_secret = secret;
    return c;
}
channel feishu(const std::string& address, const std::string& secret) {
    channel c{"3", "飞书", true, vorn::feishu_bot{}};
    auto& r = std::get<vorn::feishu_bot>(c.config);
    r.secret.webhook_url = address;
    r.secret.signing_secret = secret;
    return c;
}
channel hook(const std::string& address) {
    channel c{"4", "ntfy", true, vorn::generic_webhook{}};
    auto& w = std::get<vorn::generic_webhook>(c.config);
    w.secret.url = address;
    w.body_template = R"({"title": "{summary}", "message": "{body}", "host": "{server}"})";
    return c;
}

TEST_F(AlertDelivery, RobotsAreReadByTheirOwnAnswers) {
    struct robot_case {
        const char* what;
        channel c;
        bool delivered;
        std::string answer;
    };
    const auto& s = *good;
    const std::string q = "?access_token=" + token;
    const std::vector<robot_case> cases = {
        {"WeCom accepts", wecom(url(s, "/wecom/ok?key=" + token)), true, "errcode 0: ok"},
        {"WeCom refuses", wecom(url(s, "/wecom/refuse?key=" + token)), false,
         "refused: errcode 93000: invalid webhook url"},
        {"DingTalk accepts a signed message", dingtalk(url(s, "/dingtalk/ok" + q), dingtalk_secret),
         true, "errcode 0: ok"},
        {"DingTalk accepts an unsigned one", dingtalk(url(s, "/dingtalk-plain/ok" + q), ""), true,
         "errcode 0: ok"},
        {"DingTalk refuses a wrong signature", dingtalk(url(s, "/dingtalk/ok" + q), "SECwrong"),
         false, "refused: errcode 310000: sign not match"},
        {"DingTalk refuses the content", dingtalk(url(s, "/dingtalk/refuse" + q), dingtalk_secret),
         false, "refused: errcode 310000: keywords not in content"},
        {"Feishu accepts a signed message", feishu(url(s, "/feishu/ok/" + token), feishu_secret),
         true, "code 0: success"},
        {"Feishu accepts an unsigned one", feishu(url(s, "/feishu-plain/ok/" + token), ""), true,
         "code 0: success"},
        {"Feishu's older answer", feishu(url(s, "/feishu/ok-old/" + token), feishu_secret), true,
         "code 0: success"},
        {"Feishu refuses a wrong signature", feishu(url(s, "/feishu/ok/" + token), "wrong"), false,
         "refused: code 19021: sign match fail or timestamp is not within one hour from current "
         "time"},
        {"Feishu refuses the content", feishu(url(s, "/feishu/refuse/" + token), feishu_secret),
         false, "refused: code 19024: Key Words Not Found"},
        {"Feishu's older refusal", feishu(url(s, "/feishu/refuse-old/" + token), feishu_secret),
         false, "refused: code 19001: param invalid: incoming webhook access token invalid"},
        {"webhook accepts", hook(url(s, "/hook/ok?token=" + token)), true, "HTTP 200: accepted"},
        {"webhook refuses", hook(url(s, "/hook/refuse?token=" + token)), false,
         "HTTP 403: forbidden: bad topic"},
        {"a refusal quoting the address", wecom(url(s, "/wecom/echo?key=" + token)), false,
         "refused: errcode 93000: invalid webhook url (request ***)"},
        {"a refusal quoting the signed address",
         dingtalk(url(s, "/dingtalk/echo" + q), dingtalk_secret), false,
         "refused: errcode 310000: keywords not in content (request ***)"},
        {"HTTP 500", wecom(url(s, "/wecom/http500?key=" + token)), false,
         "HTTP 500: errcode -1: system busy"},
        {"not the service's answer", dingtalk(url(s, "/dingtalk/garbage" + q), dingtalk_secret),
         false, "answer without the service's code: <html><body>hello</body></html>"},
        {"an answer past 64 KiB", feishu(url(s, "/feishu/huge/" + token), feishu_secret), false,
         "answer longer than 64 KiB, not read"},
        {"a redirect", wecom(url(s, "/wecom/redirect?key=" + token)), false,
         "HTTP 302: redirect not followed"},
    };
    const vorn::alert a = sample_alert();
    for (const robot_case& c : cases) {
        const std::size_t before = log_entries(s.log).size();
        const vorn::delivery_result r = vorn::deliver(a, c.c, options());
        EXPECT_EQ(r.delivered, c.delivered) << c.what << ": " << r.answer;
        EXPECT_EQ(r.answer, c.answer) << c.what;
        EXPECT_NE(r.line.find(vorn::channel_title(c.c)), std::string::npos)
            << c.what << ": " << r.line;
        EXPECT_NE(r.line.find(c.delivered ? ": delivered, " : ": failed, "), std::string::npos)
            << c.what << ": " << r.line;
        expect_no_secret(r, c.c, c.what);

        // Exactly one request reached the server (a redirect is not followed), in the shape
        // and with the signature the server checked.
        const std::vector<json> log = log_entries(s.log);
        ASSERT_EQ(log.size(), before + 1) << c.what;
        const json& got = log.back();
        const bool wrong_secret = std::string(c.what).find("wrong signature") != std::string::npos;
        EXPECT_EQ(got["verdict"] == "ok", !wrong_secret) << c.what << ": " << got["verdict"];
        if (got["service"] == "hook") {
            const json body = json::parse(got["body"].get<std::string>(), nullptr, false);
            ASSERT_TRUE(body.is_object()) << c.what << ": " << got["body"];
            EXPECT_EQ(body["title"], a.summary);
            EXPECT_EQ(body["message"], a.body);
            EXPECT_EQ(body["host"], a.server);
        } else if (!wrong_secret) {
            const json body = json::parse(got["body"].get<std::string>());
            const json& text =
                got["service"] == "feishu" ? body["content"]["text"] : body["text"]["content"];
            EXPECT_EQ(text, vorn::robot_text(a)) << c.what;
        }
    }
}

TEST_F(AlertDelivery, TransfersThatCannotBeTrustedOrFinishedFailInBoundedTime) {
    struct transport_case {
        const char* what;
        channel c;
        vorn::delivery_options o;
        std::string answer_starts;
        bool reaches_server;
    };
    vorn::delivery_options system_store = options();
    system_store.ca_file.clear();
    const std::vector<transport_case> cases = {
        {"a stall", wecom(url(*good, "/wecom/stall?key=" + token)),
         options(std::chrono::milliseconds(1500)), "no answer within 1500 ms", true},
        {"a refused connection",
         wecom("https://127.0.0.1:" + std::to_string(closed_port()) + "/wecom/ok?key=" + token),
         options(), "Couldn't connect to server", false},
        {"a certificate for another name", wecom(url(*wrong, "/wecom/ok?key=" + token)), options(),
         "SSL peer certificate or SSH remote key was not OK", false},
        {"an authority the system does not know", wecom(url(*good, "/wecom/ok?key=" + token)),
         system_store, "SSL peer certificate or SSH remote key was not OK", false},
        {"plain http to another machine", wecom("http://192.0.2.1/wecom/ok?key=" + token),
         options(),
         "not sent: http:// is allowed only to this machine; use https://: "
         "http://192.0.2.1/…",
         false},
    };
    const vorn::alert a = sample_alert();
    for (const transport_case& c : cases) {
        const std::size_t good_before = log_entries(good->log).size();
        const std::size_t wrong_before = log_entries(wrong->log).size();
        const auto start = std::chrono::steady_clock::now();
        const vorn::delivery_result r = vorn::deliver(a, c.c, c.o);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.delivered) << c.what;
        EXPECT_EQ(r.answer.rfind(c.answer_starts, 0), 0u) << c.what << ": " << r.answer;
        EXPECT_LT(took, c.o.timeout + std::chrono::seconds(2)) << c.what;
        expect_no_secret(r, c.c, c.what);
        const std::size_t reached = log_entries(good->log).size() - good_before +
                                    log_entries(wrong->log).size() - wrong_before;
        EXPECT_EQ(reached, c.reaches_server ? 1u : 0u) << c.what;
        if (std::string(c.what) == "a stall") {
            EXPECT_GE(took, std::chrono::milliseconds(1400)) << "the bound fired early";
        }
    }
}

TEST_F(AlertDelivery, PlainHttpIsAllowedToThisMachine) {
    const std::string port = std::to_string(plain->port);
    const std::vector<std::string> addresses = {
        "http://127.0.0.1:" + port + "/wecom/ok?key=" + token,
        "HTTP://localhost:" + port + "/wecom/ok?key=" + token,
    };
    for (const std::string& address : addresses) {
        const std::size_t before = log_entries(plain->log).size();
        const vorn::delivery_result r = vorn::deliver(sample_alert(), wecom(address), options());
        EXPECT_TRUE(r.delivered) << address << ": " << r.answer;
        const std::vector<json> log = log_entries(plain->log);
        ASSERT_EQ(log.size(), before + 1) << address;
        EXPECT_EQ(log.back()["verdict"], "ok") << address;
    }
}

TEST_F(AlertDelivery, MailGoesOnlyOverTlsAndAfterTheLogin) {
    struct mail_case {
        const char* what;
        std::string server_url;
        std::string password;
        bool system_store;
        bool delivered;
        std::string answer_starts;
        const local_server* server;
    };
    const auto at = [](const char* scheme, const local_server* s) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(s->port);
    };
    const std::vector<mail_case> cases = {
        {"STARTTLS", at("smtp", starttls), mail_password, false, true,
         "accepted by the mail server (SMTP 250)", starttls},
        {"implicit TLS", at("smtps", implicit), mail_password, false, true,
         "accepted by the mail server (SMTP 250)", implicit},
        {"a wrong password", at("smtp", starttls), "wrong-password", false, false, "Login denied",
         starttls},
        {"a server without TLS", at("smtp", no_tls), mail_password, false, false,
         "Requested SSL level failed", no_tls},
        {"an authority the system does not know", at("smtps", implicit), mail_password, true, false,
         "SSL peer certificate or SSH remote key was not OK", implicit},
    };
    const vorn::alert a = sample_alert();
    for (const mail_case& c : cases) {
        channel m{"5", "mail", true, vorn::email_account{}};
        auto& account = std::get<vorn::email_account>(m.config);
        account.server_url = c.server_url;
        account.user = mail_user;
        account.from = "vorn-guard@example.com";
        account.recipients = {"ops@example.com", "oncall@example.org"};
        account.secret.password = c.password;
        vorn::delivery_options o = options();
        if (c.system_store) o.ca_file.clear();

        const std::size_t before = log_entries(c.server->log).size();
        const vorn::delivery_result r = vorn::deliver(a, m, o);
        EXPECT_EQ(r.delivered, c.delivered) << c.what << ": " << r.answer;
        EXPECT_EQ(r.answer.rfind(c.answer_starts, 0), 0u) << c.what << ": " << r.answer;
        EXPECT_EQ(r.answer.find(c.password), std::string::npos) << c.what;
        EXPECT_EQ(r.line.find(c.password), std::string::npos) << c.what;
        const std::vector<json> log = log_entries(c.server->log);
        ASSERT_EQ(log.size(), before + (c.delivered ? 1 : 0)) << c.what;
        if (!c.delivered) continue;

        const json& got = log.back();
        EXPECT_EQ(got["tls"], true) << c.what;
        EXPECT_EQ(got["login"], mail_user) << c.what;
        EXPECT_EQ(got["mail_from"], "vorn-guard@example.com") << c.what;
        EXPECT_EQ(got["rcpt_tos"], json({"ops@example.com", "oncall@example.org"})) << c.what;
        // Python's email package reads what arrived: subject and body as sent.
        const std::string program = R"(
import base64, email, email.policy, json, sys
m = email.message_from_bytes(base64.b64decode(sys.argv[1]), policy=email.policy.default)
print(json.dumps({"subject": str(m["subject"]), "body": m.get_content()}))
)";
        const json read = json::parse(
            vorn::test::command_output(shell_quote(python) + " -c " + shell_quote(program) + " " +
                                       shell_quote(got["data"].get<std::string>())),
            nullptr, false);
        ASSERT_TRUE(read.is_object()) << c.what;
        EXPECT_EQ(read["subject"], a.summary) << c.what;
        // Sent in base64, the text keeps the canonical CRLF line ends.
        std::string body;
        for (const char ch : a.summary + "\n\n" + a.body + "\n") {
            body += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        }
        EXPECT_EQ(read["body"], body) << c.what;
    }
}

// What the 告警通道 dialog shows: Chinese first, then the server's or libcurl's own words once.
// A refused mail login is in the mail server's words, as Python's smtplib hears them from the
// same server; an untrusted certificate is called that, not libcurl's generic words.
TEST_F(AlertDelivery, OperatorReadsTheCauseInChineseAndTheServersOwnWords) {
    const std::string program = R"(
import smtplib, ssl, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=5)
s.starttls(context=ssl.create_default_context(cafile=sys.argv[3]))
try:
    s.login(sys.argv[2], "wrong-password")
except smtplib.SMTPAuthenticationError as e:
    print(e.smtp_code, e.smtp_error.decode(), end="")
)";
    const std::string smtplib_heard = vorn::test::command_output(
        shell_quote(python) + " -c " + shell_quote(program) + " " + std::to_string(starttls->port) +
        " " + shell_quote(mail_user) + " " + shell_quote((*dir / "ca.pem").string()));
    ASSERT_EQ(smtplib_heard.rfind("535 ", 0), 0u) << smtplib_heard;

    const auto mail = [](const std::string& server_url, const std::string& password) {
        channel m{"5", "mail", true, vorn::email_account{}};
        auto& account = std::get<vorn::email_account>(m.config);
        account.server_url = server_url;
        account.user = mail_user;
        account.from = "vorn-guard@example.com";
        account.recipients = {"ops@example.com"};
        account.secret.password = password;
        return m;
    };
    vorn::delivery_options system_store = options();
    system_store.ca_file.clear();
    struct reason_case {
        const char* what;
        channel c;
        vorn::delivery_options o;
        vorn::delivery_cause cause;
        std::string starts;  // the Chinese the dialog's line begins with
        std::string detail;  // the words after it; empty: only checked to be there once
    };
    const std::vector<reason_case> cases = {
        {"an nginx error page", wecom(url(*good, "/wecom/html405?key=" + token)), options(),
         vorn::delivery_cause::http_error, "服务返回了错误状态——",
         "HTTP 405: 405 Not Allowed 405 Not Allowed nginx"},
        {"not the robot's answer",
         dingtalk(url(*good, "/dingtalk/garbage?access_token=" + token), dingtalk_secret),
         options(), vorn::delivery_cause::no_service_code, "回答不是机器人的应答——",
         "HTTP 200: hello"},
        {"a robot's refusal", wecom(url(*good, "/wecom/refuse?key=" + token)), options(),
         vorn::delivery_cause::robot_refused, "机器人拒收了消息——",
         "errcode 93000: invalid webhook url"},
        {"a certificate for another name", wecom(url(*wrong, "/wecom/ok?key=" + token)), options(),
         vorn::delivery_cause::certificate_untrusted, "证书不受信任——", ""},
        {"a mail server's unknown authority",
         mail("smtps://127.0.0.1:" + std::to_string(implicit->port), mail_password), system_store,
         vorn::delivery_cause::certificate_untrusted, "证书不受信任——", ""},
        {"a refused connection",
         wecom("https://127.0.0.1:" + std::to_string(closed_port()) + "/wecom/ok?key=" + token),
         options(), vorn::delivery_cause::connect_failed, "无法连接服务器——", ""},
        {"a wrong mail password",
         mail("smtp://127.0.0.1:" + std::to_string(starttls->port), "wrong-password"), options(),
         vorn::delivery_cause::mail_login_refused, "邮件服务器拒绝登录——", smtplib_heard},
        {"a mail server without TLS",
         mail("smtp://127.0.0.1:" + std::to_string(no_tls->port), mail_password), options(),
         vorn::delivery_cause::tls_required, "邮件服务器不提供 TLS 加密，未发送——", ""},
        {"no address", wecom(""), options(), vorn::delivery_cause::unusable_channel, "未填写地址——",
         ""},
    };
    const vorn::alert a = sample_alert();
    for (const reason_case& c : cases) {
        SCOPED_TRACE(c.what);
        const vorn::delivery_result r = vorn::deliver(a, c.c, c.o);
        const std::string shown = vorn::operator_reason(r);
        EXPECT_FALSE(r.delivered);
        EXPECT_EQ(r.cause, c.cause) << r.answer;
        EXPECT_EQ(shown.rfind(c.starts, 0), 0u) << shown;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail, c.detail) << shown;
        }
        if (!r.detail.empty()) {
            EXPECT_TRUE(shown.ends_with("。详情：" + r.detail)) << shown;
            // libcurl's words once, whichever of its texts they are.
            const std::string first_words = r.detail.substr(0, 12);
            EXPECT_EQ(shown.find(first_words), shown.rfind(first_words)) << shown;
        }
        for (const char* generic : {"SSL peer certificate or SSH remote key was not OK",
                                    "Login denied", "<", "no address given"}) {
            EXPECT_EQ(shown.find(generic), std::string::npos) << shown;
        }
        EXPECT_EQ(shown.find(mail_password), std::string::npos);
        expect_no_secret(r, c.c, c.what);
    }
}

}  // namespace
