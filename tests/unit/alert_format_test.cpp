#include "alert/answer.h"
#include "alert/channel_format.h"
#include "alert/signature.h"
#include "alert/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vorn::alert;

std::set<std::string> keys_of(const json& j) {
    std::set<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.insert(key);
    return keys;
}

struct robot_body {
    std::string kind;
    json body;
    std::string text;  // the message text where the robot keeps it
};

// The three robot requests for `a`, parsed back, checked for the documented plain text shape
// and unsigned.
std::vector<robot_body> robot_bodies(const alert& a) {
    vorn::wecom_robot wecom;
    wecom.secret.webhook_url = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k";
    vorn::dingtalk_robot dingtalk;
    dingtalk.secret.webhook_url = "https://oapi.dingtalk.com/robot/send?access_token=t";
    vorn::feishu_bot feishu;
    feishu.secret.webhook_url = "https://open.feishu.cn/open-apis/bot/v2/hook/h";

    std::vector<robot_body> out;
    const auto add = [&out](std::string kind, const vorn::http_request& r, const char* type_key,
                            const char* content_key, const char* text_key) {
        EXPECT_EQ(r.content_type, "application/json");
        const json body = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(body.is_object()) << kind << ": " << r.body;
        if (!body.is_object()) return;
        EXPECT_EQ(keys_of(body), (std::set<std::string>{type_key, content_key})) << kind;
        EXPECT_EQ(body.value(type_key, ""), "text") << kind;
        const json& content = body[content_key];
        EXPECT_EQ(keys_of(content), std::set<std::string>{text_key}) << kind;
        out.push_back({kind, body, content.value(text_key, "")});
    };
    add("wecom", vorn::wecom_request(a, wecom), "msgtype", "text", "content");
    add("dingtalk", vorn::dingtalk_request(a, dingtalk, 1700000000000), "msgtype", "text",
        "content");
    add("feishu", vorn::feishu_request(a, feishu, 1700000000000), "msg_type", "content", "text");
    return out;
}

TEST(AlertFormat, RobotsSendTheTextAsPlainTextWhateverItsBytes) {
    struct text_case {
        const char* what;
        std::string summary;
        std::string body;
        std::string expected;
    };
    const std::vector<text_case> cases = {
        {"quotes, backslashes and line breaks", "say \"hi\" \\ now", "one\ntwo\tthree\r\n",
         "say \"hi\" \\ now\none\ntwo\tthree\r\n"},
        {"control characters survive as escapes",
         std::string("a\x01"
                     "b\x7f"
                     "c\x1b[31m",
                     9),
         "",
         std::string("a\x01"
                     "b\x7f"
                     "c\x1b[31m",
                     9)},
        {"a zero byte", std::string("nul\0here", 8), "", std::string("nul\0here", 8)},
        {"invalid UTF-8 becomes U+FFFD", "bad \xff\xfe end", "\xe4\xb8",
         "bad \xEF\xBF\xBD\xEF\xBF\xBD end\n\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Chinese unchanged", "【故障】 nginx @ 主机: 重启失败", "原因：sudo: 需要密码",
         "【故障】 nginx @ 主机: 重启失败\n原因：sudo: 需要密码"},
        {"mentions called by a server's words are broken up", "<@all> hi",
         "<at user_id=\"all\">所有人</at> <AT user_id=\"ou_1\"></at> a<b",
         "< @all> hi\n< at user_id=\"all\">所有人</at> < AT user_id=\"ou_1\"></at> a<b"},
        {"markup stays literal text", "**bold** [x](http://e)", "<b>b</b> <img src=x>",
         "**bold** [x](http://e)\n<b>b</b> <img src=x>"},
    };
    for (const text_case& c : cases) {
        alert a;
        a.summary = c.summary;
        a.body = c.body;
        for (const robot_body& r : robot_bodies(a)) {
            EXPECT_EQ(r.text, c.expected) << c.what << " via " << r.kind;
        }
    }
}

TEST(AlertFormat, RobotTextIsCutBetweenCharactersWithinTheLimit) {
    alert a;
    a.summary = "【故障】";
    a.body = "";
    for (int i = 0; i < 2000; ++i) a.body += "汉";  // 3 bytes each
    for (const robot_body& r : robot_bodies(a)) {
        EXPECT_LE(r.text.size(), vorn::robot_text_limit) << r.kind;
        EXPECT_GT(r.text.size(), vorn::robot_text_limit - 8) << r.kind;
        EXPECT_EQ(vorn::valid_utf8(r.text), r.text) << r.kind;
        EXPECT_EQ(r.text.substr(r.text.size() - 3), "\xE2\x80\xA6") << r.kind;
    }
}

TEST(AlertFormat, DingtalkSignsInTheQueryFeishuInTheBody) {
    alert a;
    a.summary = "s";
    struct url_case {
        std::string url;
        std::string secret;
        std::string expected_prefix;  // before "timestamp=" (the whole URL when unsigned)
    };
    const std::int64_t now_ms = 1700000000999;
    const std::vector<url_case> cases = {
        {"https://oapi.dingtalk.com/robot/send?access_token=abc", "SECabc",
         "https://oapi.dingtalk.com/robot/send?access_token=abc&"},
        {"https://127.0.0.1:8443/dingtalk/ok", "SECabc", "https://127.0.0.1:8443/dingtalk/ok?"},
        {"https://oapi.dingtalk.com/robot/send?access_token=abc", "",
         "https://oapi.dingtalk.com/robot/send?access_token=abc"},
    };
    for (const url_case& c : cases) {
        vorn::dingtalk_robot robot;
        robot.secret.webhook_url = c.url;
        robot.secret.signing_secret = c.secret;
        const std::string url = vorn::dingtalk_request(a, robot, now_ms).url;
        if (c.secret.empty()) {
            EXPECT_EQ(url, c.expected_prefix);
            continue;
        }
        const std::string sign = vorn::percent_encode(vorn::dingtalk_signature(c.secret, now_ms));
        EXPECT_EQ(url, c.expected_prefix + "timestamp=1700000000999&sign=" + sign);
        // Nothing of base64's '+', '/', '=' may stay bare in a query value.
        EXPECT_EQ(sign.find_first_of("+/="), std::string::npos);
    }

    vorn::feishu_bot bot;
    bot.secret.webhook_url = "https://open.feishu.cn/open-apis/bot/v2/hook/h";
    bot.secret.signing_secret = "feishu-secret";
    const json signed_body = json::parse(vorn::feishu_request(a, bot, now_ms).body);
    EXPECT_EQ(keys_of(signed_body),
              (std::set<std::string>{"timestamp", "sign", "msg_type", "content"}));
    EXPECT_EQ(signed_body["timestamp"], "1700000000");  // seconds, as a string
    EXPECT_EQ(signed_body["sign"], vorn::feishu_signature("feishu-secret", 1700000000));
    EXPECT_EQ(vorn::feishu_request(a, bot, now_ms).url, bot.secret.webhook_url);
}

TEST(AlertFormat, WebhookTemplatesAreFilledAndEscapedForTheirContentType) {
    alert a;
    a.summary = "say \"hi\"\n{body}";
    a.body = "a\\b & c=d 中";
    a.server = "10.0.0.5";
    a.service = "nginx";
    a.outcome = "重启失败";
    a.time = "2024-02-29 13:05:09";
    struct template_case {
        const char* content_type;
        std::string body_template;
        std::string expected;
    };
    const std::vector<template_case> cases = {
        {"application/json", R"({"t":"{summary}","b":"{body}"})",
         R"({"t":"say \"hi\"\n{body}","b":"a\\b & c=d 中"})"},
        {"application/json; charset=utf-8", "{server}|{service}|{outcome}|{time}",
         "10.0.0.5|nginx|重启失败|2024-02-29 13:05:09"},
        {"application/x-www-form-urlencoded", "title={summary}&message={body}",
         "title=say%20%22hi%22%0A%7Bbody%7D&message=a%5Cb%20%26%20c%3Dd%20%E4%B8%AD"},
        {"text/plain", "{summary}|{body}", "say \"hi\"\n{body}|a\\b & c=d 中"},
        {"text/plain", "{nope} {summary {SERVER} {{server}}",
         "{nope} {summary {SERVER} {10.0.0.5}"},
        {"text/plain", "", ""},
    };
    for (const template_case& c : cases) {
        vorn::generic_webhook hook;
        hook.content_type = c.content_type;
        hook.body_template = c.body_template;
        hook.secret.url = "https://ntfy.example/topic";
        const vorn::http_request r = vorn::webhook_request(a, hook);
        EXPECT_EQ(r.body, c.expected) << c.content_type << " " << c.body_template;
        EXPECT_EQ(r.content_type, c.content_type);
        EXPECT_EQ(r.url, hook.secret.url);
    }
    // What the JSON escape gives back through a JSON reader is the text, for every byte.
    std::string every_byte;
    for (int b = 1; b < 128; ++b) every_byte += static_cast<char>(b);
    a.body = every_byte + "中文";
    vorn::generic_webhook hook;
    hook.body_template = R"({"message": "{body}"})";
    const json parsed = json::parse(vorn::webhook_request(a, hook).body, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["message"], a.body);
}

TEST(AlertFormat, EscapeFollowsTheContentType) {
    using vorn::template_escape;
    const std::vector<std::pair<const char*, template_escape>> cases = {
        {"application/json", template_escape::json},
        {" Application/JSON ; charset=UTF-8", template_escape::json},
        {"application/vnd.api+json", template_escape::json},
        {"application/x-www-form-urlencoded", template_escape::form},
        {"text/plain; charset=utf-8", template_escape::none},
        {"application/jsonp", template_escape::none},
        {"", template_escape::none},
    };
    for (const auto& [type, expected] : cases) {
        EXPECT_EQ(vorn::escape_for(type), expected) << type;
    }
}

TEST(AlertFormat, AnswersAreReadByTheServicesOwnCode) {
    using vorn::channel_kind;
    struct answer_case {
        channel_kind kind;
        long status;
        std::string body;
        bool accepted;
        std::string message;
    };
    const std::string deep(20000, '[');
    const std::vector<answer_case> cases = {
        {channel_kind::wecom, 200, R"({"errcode":0,"errmsg":"ok"})", true, "errcode 0: ok"},
        {channel_kind::wecom, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})", false,
         "refused: errcode 93000: invalid webhook url"},
        {channel_kind::dingtalk, 200, R"({"errcode":310000,"errmsg":"keywords not in content"})",
         false, "refused: errcode 310000: keywords not in content"},
        {channel_kind::dingtalk, 200, R"({"errcode":-1,"errmsg":"系统繁忙"})", false,
         "refused: errcode -1: 系统繁忙"},
        {channel_kind::dingtalk, 200, R"({"errmsg":"ok"})", false,
         R"(answer without the service's code: {"errmsg":"ok"})"},
        {channel_kind::dingtalk, 200, R"({"errcode":"0","errmsg":"ok"})", false,
         R"(answer without the service's code: {"errcode":"0","errmsg":"ok"})"},
        {channel_kind::dingtalk, 200, "", false, "answer without the service's code: (empty)"},
        {channel_kind::wecom, 200, "<html>\n<body>hi</body>", false,
         "answer without the service's code: <html> <body>hi</body>"},
        {channel_kind::wecom, 200, R"({"errcode":0} trailing)", false,
         R"(answer without the service's code: {"errcode":0} trailing)"},
        {channel_kind::wecom, 200, R"({"errcode":1e30})", false,
         R"(answer without the service's code: {"errcode":1e30})"},
        {channel_kind::wecom, 200, deep, false,
         "answer without the service's code: " + deep.substr(0, 1024)},
        {channel_kind::feishu, 200, R"({"code":0,"msg":"success","data":{},"StatusCode":0})", true,
         "code 0: success"},
        {channel_kind::feishu, 200, R"({"Extra":null,"StatusCode":0,"StatusMessage":"success"})",
         true, "code 0: success"},
        {channel_kind::feishu, 200,
         R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"})",
         false,
         "refused: code 19021: sign match fail or timestamp is not within one hour from current "
         "time"},
        {channel_kind::feishu, 200, R"({"StatusCode":19001,"StatusMessage":"param invalid"})",
         false, "refused: code 19001: param invalid"},
        {channel_kind::feishu, 200, R"({"code":9499,"msg":"Bad Request","StatusCode":0})", false,
         "refused: code 9499: Bad Request"},
        {channel_kind::wecom, 500, R"({"errcode":0,"errmsg":"ok"})", false,
         "HTTP 500: errcode 0: ok"},
        {channel_kind::feishu, 404, "not found", false, "HTTP 404: not found"},
        {channel_kind::webhook, 204, "", true, "HTTP 204"},
        {channel_kind::webhook, 200, "queued\nid=7\x01", true, "HTTP 200: queued id=7"},
        {channel_kind::webhook, 403, R"({"errcode":0})", false, R"(HTTP 403: {"errcode":0})"},
        {channel_kind::webhook, 302, "", false, "HTTP 302"},
    };
    for (const answer_case& c : cases) {
        const vorn::service_answer answer = vorn::read_answer(c.kind, c.status, c.body);
        EXPECT_EQ(answer.accepted, c.accepted) << c.body.substr(0, 80);
        EXPECT_EQ(answer.message, vorn::one_line(c.message, 300)) << c.body.substr(0, 80);
    }
}

}  // namespace
