#pragma once

#include "alert/channel.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The most of an answer we read: every robot's answer is a few dozen bytes.
constexpr std::size_t answer_limit = 64 * 1024;

struct service_answer {
    bool accepted = false;
    std::string message;  // one line: the service's own words, or what was wrong with the answer
};

// What a service said to one request. The robots answer HTTP 200 even when they refuse, so
// their own code decides: WeCom and DingTalk `errcode`/`errmsg`, Feishu `code`/`msg` (or
// `StatusCode`/`StatusMessage` on older answers); 0 is accepted, anything else is a refusal
// carrying the service's message. Any HTTP status outside 2xx is a failure, whatever the body;
// a generic webhook is judged by its status alone. Mail answers come from SMTP, not here.
service_answer read_answer(channel_kind kind, long http_status, std::string_view body);

}  // namespace vorn
