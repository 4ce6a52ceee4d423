#pragma once

#include "alert/alert.h"
#include "alert/channel.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// One alert as an Internet mail message (RFC 5322) in UTF-8: a plain-text body in base64, so
// neither long lines nor 8-bit bytes depend on what the server supports, and the subject as
// RFC 2047 encoded-words.
struct mail_message {
    std::string from;
    std::vector<std::string> recipients;
    std::string data;  // headers and body, CRLF line ends, ready for SMTP DATA
};

// `now_ms` (Unix time) gives the Date header and the Message-ID.
mail_message email_message(const alert& a, const email_account& account, std::int64_t now_ms);

// `text` (made one line) as "=?UTF-8?B?…?=" encoded-words, cut between characters and short
// enough that each header line stays within 76 characters, folded with CRLF and a blank.
std::string encode_subject(std::string_view text);

// RFC 5322 date in UTC, "Mon, 02 Jan 2006 15:04:05 +0000", whatever the locale.
std::string mail_date(std::int64_t unix_seconds);

}  // namespace vorn
