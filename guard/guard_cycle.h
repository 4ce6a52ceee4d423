#pragma once

#include "app/app_state.h"

#include <QString>

#include <cstdint>

namespace vorn {

// "下一次检查：…天…时…分…秒" for a count of whole seconds > 0.
QString countdown_text(std::int64_t total_seconds);

void arm_guard();           // click of 按钮2
void refresh_countdown();   // tick of 时钟1, and called directly
void start_guard_cycle();   // window thread, when the check is due
void guard_worker();        // body of the worker thread
void finish_guard_cycle();  // worker thread, at the end of a cycle

// True while any worker thread has not yet returned; lets the process and tests know when no
// thread can still reach shared state.
bool guard_worker_running();

}  // namespace vorn
