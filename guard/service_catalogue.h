#pragma once

#include <QString>

#include <array>
#include <cstdint>

class QRadioButton;

namespace vorn {

struct service_option {
    const char* radio;  // object name of the radio button that chooses this row
    std::int32_t choice;
    const char* display_name;
    const char* check_command;
    const char* restart_command;
};

// The five rows, in the order in which the radio buttons are tested.
const std::array<service_option, 5>& service_catalogue();

// The row numbered `choice`, or null for any other value.
const service_option* service_by_choice(std::int32_t choice);

}  // namespace vorn
