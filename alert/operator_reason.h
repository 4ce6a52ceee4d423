#pragma once

// What a delivery or a channel's settings come to, as the operator reads it (the 告警通道
// dialog): a short Chinese sentence naming the cause and what to do next, then the service's or
// the library's own words once. The log keeps its English.

#include "alert/address.h"
#include "alert/delivery.h"

#include <string>

namespace vorn {

// "<cause>——<next step>", then "。详情：<detail>" when the result has words; a delivered one
// says that the service took it.
std::string operator_reason(const delivery_result& result);

// Why a channel cannot be saved or used, with the setting at fault where it can be shown.
std::string operator_reason(const channel_defect& defect);

}  // namespace vorn
