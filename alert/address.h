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

// Why `url` is not fit for `use`, or nullopt when it is. The reason shows the address only as
// redact_url does.
std::optional<std::string> address_problem(std::string_view url, address_use use);

// 127.0.0.0/8, ::1 (bracketed or not) and "localhost" in any case.
bool is_loopback_host(std::string_view host);

}  // namespace vorn
