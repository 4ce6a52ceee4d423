#include "alert/channel_format.h"

#include "alert/signature.h"
#include "alert/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace vorn {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string dump(const ordered_json& j) {
    // Every string went through valid_utf8 already; replace is the safety net that keeps dump
    // from throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// "<@" (WeCom) and "<at" (Feishu) open a mention in a plain text message; a blank after the
// '<' leaves the words readable and calls nobody.
std::string defuse_mentions(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '<' &&
            (starts_with_ci(text, i + 1, "@") || starts_with_ci(text, i + 1, "at"))) {
            out += ' ';
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string escaped(std::string_view value, template_escape escape) {
    switch (escape) {
        case template_escape::json:
            return json_escape(value);
        case template_escape::form:
            return percent_encode(value);
        case template_escape::none:
            break;
    }
    return std::string(value);
}

}  // namespace

std::string robot_text(const alert& a, std::size_t max_bytes) {
    std::string text = a.summary;
    if (!a.body.empty()) {
        text += '\n';
        text += a.body;
    }
    return cut_utf8(defuse_mentions(valid_utf8(text)), max_bytes);
}

http_request wecom_request(const alert& a, const wecom_robot& robot) {
    ordered_json j;
    j["msgtype"] = "text";
    j["text"]["content"] = robot_text(a);
    return {robot.secret.webhook_url, "application/json", dump(j)};
}

http_request dingtalk_request(const alert& a, const dingtalk_robot& robot, std::int64_t now_ms) {
    ordered_json j;
    j["msgtype"] = "text";
    j["text"]["content"] = robot_text(a);
    std::string url = robot.secret.webhook_url;
    if (!robot.secret.signing_secret.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += "timestamp=" + std::to_string(now_ms) +
               "&sign=" + percent_encode(dingtalk_signature(robot.secret.signing_secret, now_ms));
    }
    return {std::move(url), "application/json", dump(j)};
}

http_request feishu_request(const alert& a, const feishu_bot& bot, std::int64_t now_ms) {
    ordered_json j;
    if (!bot.secret.signing_secret.empty()) {
        const std::int64_t now_s = now_ms / 1000;
        j["timestamp"] = std::to_string(now_s);
        j["sign"] = feishu_signature(bot.secret.signing_secret, now_s);
    }
    j["msg_type"] = "text";
    j["content"]["text"] = robot_text(a);
    return {bot.secret.webhook_url, "application/json", dump(j)};
}

http_request webhook_request(const alert& a, const generic_webhook& hook) {
    return {hook.secret.url, hook.content_type,
            fill_template(hook.body_template, a, escape_for(hook.content_type))};
}

template_escape escape_for(std::string_view content_type) {
    std::string type = lower(content_type.substr(0, content_type.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    while (!type.empty() && type.front() == ' ') type.erase(0, 1);
    if (type == "application/json" ||
        (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0)) {
        return template_escape::json;
    }
    if (type == "application/x-www-form-urlencoded") return template_escape::form;
    return template_escape::none;
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string alert::*>, 6> template_fields{{
    {"{summary}", &alert::summary},
    {"{body}", &alert::body},
    {"{server}", &alert::server},
    {"{service}", &alert::service},
    {"{outcome}", &alert::outcome},
    {"{time}", &alert::time},
}};

}  // namespace

std::vector<std::string_view> template_placeholders() {
    std::vector<std::string_view> names;
    for (const auto& [name, field] : template_fields) names.push_back(name);
    return names;
}

std::string fill_template(std::string_view body_template, const alert& a, template_escape escape) {
    std::string out;
    std::size_t i = 0;
    while (i < body_template.size()) {
        bool replaced = false;
        if (body_template[i] == '{') {
            for (const auto& [name, field] : template_fields) {
                if (body_template.substr(i, name.size()) == name) {
                    out += escaped(valid_utf8(a.*field), escape);
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += body_template[i++];
    }
    return out;
}

std::string json_escape(std::string_view text) {
    const std::string quoted = dump(ordered_json(valid_utf8(text)));
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace vorn
