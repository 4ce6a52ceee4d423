#pragma once

#include <array>
#include <cstdint>

namespace vorn {

// One guardable service: the number the window's choice maps to, the name shown while it is
// queried, and the two command lines sent to the server byte for byte.
struct service_option {
    std::int32_t choice;
    const char* display_name;
    const char* check_command;
    const char* restart_command;
    const char* unit;  // the systemd unit that restart_command restarts
};

// The five rows, numbered 1..5 in the order the window offers them.
const std::array<service_option, 5>& service_catalogue();

// The row numbered `choice`, or null for any other value.
const service_option* service_by_choice(std::int32_t choice);

}  // namespace vorn
