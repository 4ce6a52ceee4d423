#pragma once

#include <array>
#include <cstdint>

namespace vorn {

// One guardable service: the number the window's choice maps to, the name shown while it is
// queried, and the command lines sent to the server byte for byte. The check counts processes
// by name, which also counts look-alikes (`grep 'mysql'` finds mysqld, clients and a `tail -f` of
// its log); after a restart, systemd's own word on the unit (`state_command`, whose exit status
// is 0 only while the unit is active) decides together with that count whether it runs.
struct service_option {
    std::int32_t choice;
    const char* display_name;
    const char* check_command;
    const char* restart_command;
    const char* unit;  // the systemd unit that restart_command restarts
    const char* state_command;
};

// The five rows, numbered 1..5 in the order the window offers them.
const std::array<service_option, 5>& service_catalogue();

// The row numbered `choice`, or null for any other value.
const service_option* service_by_choice(std::int32_t choice);

}  // namespace vorn
