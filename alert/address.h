#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Which addresses a channel may send to, judged by libcurl's own URL parser so that what we
// check is what it connects to.
enum class address_use {
    webhook,  // https://, or http:// to this machine only (a local relay, the tests)
    mail,     // smtp:// (STARTTLS is then required) or smtps://; no login inside the address
};

// What keeps a channel's settings from sending, so the operator can be told in Chinese.
enum class channel_fault {
    bad_id,             // not 1 to 32 of A-Z a-z 0-9 - _
    no_address,         // the address field is empty
    bad_address,        // not an address libcurl can read, or one without a host
    remote_plain_http,  // http:// to another machine
    not_https,          // a robot or webhook address that is not https://
    not_mail_scheme,    // a mail server address that is not smtp:// or smtps://
    login_in_address,   // a mail server address with a user or password inside
    bad_content_type,   // a webhook content type that is not one line
    control_in_login,   // a control character in the mail login or password
    bad_sender,         // the sender is not a plain user@domain
    no_recipient,
    bad_recipient,  // a recipient is not a plain user@domain
    no_memory,
};

struct channel_defect {
    channel_fault fault;
    std::string words;  // in English, for the log: what channel_problem says
    std::string value;  // the setting at fault as it may be shown (an address redacted); or empty
};

// Why `url` is not fit for `use`, or nullopt when it is. The reason shows the address only as
// redact_url does.
std::optional<channel_defect> address_defect(std::string_view url, address_use use);
std::optional<std::string> address_problem(std::string_view url, address_use use);

// 127.0.0.0/8, ::1 (bracketed or not) and "localhost" in any case.
bool is_loopback_host(std::string_view host);

}  // namespace vorn
