#pragma once

#include "guard/date_time.h"

#include <QString>

#include <cstdint>

namespace vorn {

// The guard's state as the window keeps it. Read and written on the window's thread only: a
// worker gets what it needs by value and hands back a result.
struct app_state {
    bool busy = false;                  // a guard cycle is running
    std::int32_t service_choice = 0;    // 0 none, 1..5 catalogue row
    std::int32_t interval_minutes = 0;  // check interval, >= 1 once armed
    date_time next_check = 0;           // 0 while the guard was never armed
    QString service_name;
};

}  // namespace vorn
