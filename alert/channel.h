#pragma once

#include "alert/address.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

// Where alerts go. Each configuration keeps what is secret in its `secret` member: webhook
// addresses (their path or query is the robot's token), signing secrets and the mail password.
// Those belong in the system keyring; everything else may go to the settings file.

struct wecom_robot {  // 企业微信群机器人
    struct secret_part {
        std::string webhook_url;
    } secret;
};

struct dingtalk_robot {  // 钉钉自定义机器人
    struct secret_part {
        std::string webhook_url;
        std::string signing_secret;  // "SEC…"; empty when the robot does not sign
    } secret;
};

struct feishu_bot {  // 飞书/Lark 自定义机器人
    struct secret_part {
        std::string webhook_url;
        std::string signing_secret;  // empty when the bot does not check signatures
    } secret;
};

// Any service that takes a POST. {summary} {body} {server} {service} {outcome} {time} in the
// template are replaced, escaped for the content type (JSON, form) where it has an escape.
struct generic_webhook {
    std::string content_type = "application/json";
    std::string body_template = R"({"title": "{summary}", "message": "{body}"})";
    struct secret_part {
        std::string url;  // may carry a token as much as a robot's address does
    } secret;
};

struct email_account {
    std::string server_url;  // smtp://host:587 (STARTTLS required) or smtps://host:465
    std::string user;        // login name; empty for a server that takes mail without one
    std::string from;
    std::vector<std::string> recipients;
    struct secret_part {
        std::string password;
    } secret;
};

enum class channel_kind { wecom, dingtalk, feishu, webhook, email };

struct channel {
    std::string id;    // stable name the queue and the keyring know the channel by
    std::string name;  // the operator's label
    bool enabled = true;
    std::variant<wecom_robot, dingtalk_robot, feishu_bot, generic_webhook, email_account> config;
};

channel_kind kind_of(const channel& c);
// "wecom", "dingtalk", "feishu", "webhook", "email": stable names for files.
std::string_view kind_key(channel_kind kind);
std::optional<channel_kind> kind_from_key(std::string_view key);
// For log lines: "WeCom robot", "DingTalk robot", "Feishu bot", "webhook", "mail".
std::string_view kind_label(channel_kind kind);
// For log lines: `WeCom robot "运维群" (#3)`; never a secret.
std::string channel_title(const channel& c);

// Ids are 1 to 32 of A-Z a-z 0-9 '-' '_': they become parts of file lines and keyring keys.
bool valid_channel_id(std::string_view id);

// What is wrong with a channel, or nullopt when it can be used: a missing or unfit address,
// a mail address that is not a plain user@domain, a header value with a line break...
std::optional<std::string> channel_problem(const channel& c);
// The same as a fault, for the operator's words.
std::optional<channel_defect> channel_defect_of(const channel& c);

// Settings as key=value pairs. Values may hold any bytes but line breaks, tabs and
// backslashes, which are written as \n \r \t \\ so each value stays on one line of an INI file.
using key_values = std::vector<std::pair<std::string, std::string>>;

// The part of `c` that is not secret: kind, name, enabled, and the kind's own options.
key_values settings_of(const channel& c);
// The secret part: url, secret, password (as the kind has them). Empty values are left out.
key_values secrets_of(const channel& c);

struct channel_read {
    std::optional<channel> read;
    std::string problem;  // why nothing was read
};
// A channel from its settings pairs (the secret part stays empty; see apply_secrets).
// Unknown keys are ignored, so a later version's options do not break an older one.
channel_read channel_from_settings(std::string_view id, const key_values& settings);
// Fills in the secret part from pairs as secrets_of gives them.
void apply_secrets(channel& c, const key_values& secrets);

// One "key=value" line per pair, escaped as above, for storing a set of pairs as one text (the
// keyring entry of a channel's secrets); decode_key_values reads it back.
std::string encode_key_values(const key_values& pairs);
key_values decode_key_values(std::string_view text);

// What may be a secret of `c`, for scrub(): the secret fields and the token-like pieces of its
// address.
std::vector<std::string> secrets_in(const channel& c);

}  // namespace vorn
