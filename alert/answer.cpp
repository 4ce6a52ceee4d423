#include "alert/answer.h"

#include "alert/text.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace vorn {
namespace {

using nlohmann::json;

struct code_and_message {
    std::optional<long long> code;
    std::string message;
};

std::optional<long long> integer_member(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) return static_cast<long long>(it->get<unsigned long long>());
    return std::nullopt;
}

std::string string_member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's own verdict, when the answer is a JSON object carrying one.
code_and_message service_code(channel_kind kind, std::string_view body) {
    code_and_message out;
    if (body.size() > answer_limit) return out;
    const json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (!parsed.is_object()) return out;
    if (kind == channel_kind::feishu) {
        out.code = integer_member(parsed, "code");
        out.message = string_member(parsed, "msg");
        if (!out.code) {
            out.code = integer_member(parsed, "StatusCode");
            out.message = string_member(parsed, "StatusMessage");
        }
    } else {
        out.code = integer_member(parsed, "errcode");
        out.message = string_member(parsed, "errmsg");
    }
    return out;
}

std::string code_text(channel_kind kind, const code_and_message& c) {
    std::string text = kind == channel_kind::feishu ? "code " : "errcode ";
    text += std::to_string(*c.code);
    if (!c.message.empty()) text += ": " + c.message;
    return text;
}

}  // namespace

service_answer read_answer(channel_kind kind, long http_status, std::string_view body) {
    service_answer answer;
    const bool http_ok = http_status >= 200 && http_status <= 299;
    const bool robot = kind == channel_kind::wecom || kind == channel_kind::dingtalk ||
                       kind == channel_kind::feishu;
    const code_and_message service = robot ? service_code(kind, body) : code_and_message{};
    std::string words;
    if (service.code) {
        words = code_text(kind, service);
    } else if (!body.empty()) {
        words = std::string(body.substr(0, 1024));
    }

    // A person reads the service's code and message as they are, or a short printable part of
    // whatever else came (an HTML error page, say).
    const std::string status = "HTTP " + std::to_string(http_status);
    const std::string shown = service.code ? one_line(words, 300) : answer_excerpt(body);
    if (!http_ok) {
        answer.message = status;
        if (!words.empty()) answer.message += ": " + words;
        answer.cause = delivery_cause::http_error;
        answer.detail = shown.empty() ? status : status + ": " + shown;
    } else if (!robot) {
        answer.accepted = true;
        answer.message = status;
        if (!words.empty()) answer.message += ": " + words;
        answer.cause = delivery_cause::delivered;
        answer.detail = shown.empty() ? status : status + ": " + shown;
    } else if (!service.code) {
        answer.message =
            "answer without the service's code: " + (words.empty() ? "(empty)" : words);
        answer.cause = delivery_cause::no_service_code;
        answer.detail = shown.empty() ? status : status + ": " + shown;
    } else {
        answer.accepted = *service.code == 0;
        answer.message = words;
        if (!answer.accepted) answer.message = "refused: " + answer.message;
        answer.cause = answer.accepted ? delivery_cause::delivered : delivery_cause::robot_refused;
        answer.detail = shown;
    }
    answer.message = one_line(answer.message, 300);
    return answer;
}

}  // namespace vorn
