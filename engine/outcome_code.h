#pragma once

#include "guard/cycle_end.h"

#include <string_view>

namespace vorn {

// A cycle's outcome as a short ASCII code ("restarted", "connection_failed", ...): stored in the
// history database and used as Prometheus's `outcome` label, so a code once given never changes.
std::string_view outcome_code(cycle_end end);

}  // namespace vorn
