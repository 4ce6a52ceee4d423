#pragma once

#include "guard/date_time.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <thread>

namespace vorn {


// The one process-wide record the operations share. Fields the worker thread touches are atomic;
// the rest are read and written on the window's thread only.
struct app_state {
    std::thread worker_thread;                      // a joinable thread is an open handle
    std::atomic<bool> busy{false};                  // a guard cycle is running
    std::atomic<std::int32_t> session{0};           // latest ssh_open result
    std::atomic<std::int32_t> service_choice{0};    // 0 none, 1..5 catalogue row
    std::atomic<std::int32_t> interval_minutes{0};  // check interval, >= 1 once armed
    std::atomic<date_time> next_check{0};           // 0 while the guard was never armed
    QString service_name;                           // window thread only
};

app_state& state();

// Handlers of the window's created and about-to-be-destroyed events.
void start_up();
void shut_down();

}  // namespace vorn
