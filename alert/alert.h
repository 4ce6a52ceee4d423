#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Why an alert goes out.
enum class alert_kind {
    failure,   // the outcome turned to failure (or the first outcome after Start failed)
    recovery,  // the outcome turned back to success
    reminder,  // the failure still lasts
    test,      // the operator asked for a test message
};

// One alert, as every channel sends it. All text is UTF-8 and plain: the channels escape it for
// whatever they put it into, and none of it may carry a password, key or secret.
struct alert {
    alert_kind kind = alert_kind::failure;
    std::string summary;  // one line, the chat message's first line and the mail's subject
    std::string body;     // the lines below it
    std::string server;
    std::string service;
    std::string outcome;  // the footer's word, "重启失败"
    std::string time;     // when the cycle ended, as the log writes it
    std::string reason;   // the log's reason line; empty on success
};

// "failure", "recovery", "reminder", "test": stable names for files.
std::string_view kind_name(alert_kind kind);
std::optional<alert_kind> kind_from_name(std::string_view name);

}  // namespace vorn
