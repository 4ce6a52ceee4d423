#pragma once

#include "alert/alert.h"
#include "alert/channel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// What goes over the wire to a chat robot or a webhook: always plain text in the service's
// documented text message, JSON built by a JSON library so every byte of a server's words is
// escaped, never markdown, cards or HTML.

struct http_request {
    std::string url;
    std::string content_type;
    std::string body;
};

// The most a robot message's text may take: WeCom's documented limit for a text message is
// 2048 bytes, the tightest of the three.
constexpr std::size_t robot_text_limit = 2048;

// The chat message's text: the summary, then the body, made valid UTF-8, with the mention
// syntax of WeCom ("<@user>") and Feishu ("<at …>") broken up so a server's words cannot call
// the whole group, and cut to `max_bytes`.
std::string robot_text(const alert& a, std::size_t max_bytes = robot_text_limit);

// {"msgtype":"text","text":{"content":…}} to the webhook address as pasted.
http_request wecom_request(const alert& a, const wecom_robot& robot);

// The same shape as WeCom's; with a signing secret, "timestamp" (ms) and "sign" (percent-encoded)
// are appended to the address's query.
http_request dingtalk_request(const alert& a, const dingtalk_robot& robot, std::int64_t now_ms);

// {"msg_type":"text","content":{"text":…}}; with a signing secret, "timestamp" (seconds, as a
// string) and "sign" go in the body.
http_request feishu_request(const alert& a, const feishu_bot& bot, std::int64_t now_ms);

// The template filled in for the content type, to the webhook's address.
http_request webhook_request(const alert& a, const generic_webhook& hook);

// How template values are escaped: for JSON strings (application/json and any "+json" type),
// percent-encoded (application/x-www-form-urlencoded), or as they are (anything else).
enum class template_escape { json, form, none };
template_escape escape_for(std::string_view content_type);

// Replaces {summary} {body} {server} {service} {outcome} {time} in one pass (a value that
// itself reads "{body}" is not expanded again); any other brace is kept.
std::string fill_template(std::string_view body_template, const alert& a, template_escape escape);

// The names fill_template replaces, braces included, in that order: what a template editor lists.
std::vector<std::string_view> template_placeholders();

// `text` as the inside of a JSON string: quotes, backslashes and control characters escaped,
// invalid UTF-8 replaced by U+FFFD.
std::string json_escape(std::string_view text);

}  // namespace vorn
