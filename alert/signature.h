#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// The signatures the chat robots check, and the encodings they are carried in.

// HMAC-SHA256 of `message` under `key`: 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Standard base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

// Every byte outside RFC 3986's unreserved set (A-Z a-z 0-9 - . _ ~) as %XX, so '+', '/' and
// '=' of a base64 value survive a query string.
std::string percent_encode(std::string_view text);

// DingTalk custom robot: base64(HMAC-SHA256(key = secret, message = timestamp_ms "\n" secret)),
// not yet percent-encoded. The robot refuses a timestamp more than an hour off its clock.
std::string dingtalk_signature(std::string_view secret, std::int64_t timestamp_ms);

// Feishu/Lark custom bot: base64(HMAC-SHA256(key = timestamp_s "\n" secret, message = "")).
// The roles of key and message are the other way round from DingTalk's, and the time is in
// seconds.
std::string feishu_signature(std::string_view secret, std::int64_t timestamp_s);

}  // namespace vorn
