#pragma once

#include "alert/channel.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The most of an answer we read: every robot's answer is a few dozen bytes.
constexpr std::size_t answer_limit = 64 * 1024;

// How one delivery ended, beside its English words, so the operator can be told in Chinese what
// went wrong and what to do.
enum class delivery_cause {
    delivered,
    unusable_channel,       // the channel's settings cannot send (see channel_defect_of)
    robot_refused,          // the robot answered with its own error code
    http_error,             // an HTTP status outside 2xx
    no_service_code,        // 2xx, but not the robot's answer
    redirect,               // a redirect, not followed
    answer_too_long,        // past answer_limit, not read
    timed_out,              // no answer within the bound
    name_not_resolved,      // the server's name has no address
    connect_failed,         // nothing accepts the connection
    certificate_untrusted,  // the server's TLS certificate is not trusted (or not for its name)
    tls_failed,             // the TLS handshake failed otherwise
    tls_required,           // the mail server does not offer TLS
    mail_login_refused,     // the mail server refused the login
    mail_refused,           // the mail server refused the sender, a recipient or the message
    cannot_start,           // the transfer could not be set up
    transfer_failed,        // anything else on the way
};

struct service_answer {
    bool accepted = false;
    std::string message;  // one line: the service's own words, or what was wrong with the answer
    delivery_cause cause = delivery_cause::transfer_failed;
    std::string detail;  // the service's or the library's own words, once, for a person
};

// What a service said to one request. The robots answer HTTP 200 even when they refuse, so
// their own code decides: WeCom and DingTalk `errcode`/`errmsg`, Feishu `code`/`msg` (or
// `StatusCode`/`StatusMessage` on older answers); 0 is accepted, anything else is a refusal
// carrying the service's message. Any HTTP status outside 2xx is a failure, whatever the body;
// a generic webhook is judged by its status alone. Mail answers come from SMTP, not here.
service_answer read_answer(channel_kind kind, long http_status, std::string_view body);

}  // namespace vorn
