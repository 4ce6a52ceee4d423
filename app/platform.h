#pragma once

#include "app/app_state.h"

#include <QString>

#include <functional>

namespace Ui {
class main_window;
}
class QTimer;

namespace vorn {

class main_window;

// What the operations need from the platform. The real ones are installed by default; tests swap
// single members and call reset_platform() afterwards.
struct platform_seams {
    std::function<void(const QString& text)> message_box;  // modal, title "提示", one OK button
    std::function<date_time()> now;                        // current local date-time
    std::function<void(int ms)> pause;                     // pause the calling thread
    std::function<QString()> program_directory;            // no trailing separator
};

platform_seams& platform();
void reset_platform();

// Real implementations behind the defaults.
void show_message_box(const QString& text);
date_time local_now();


// The live main window; set by the window itself on its creation, cleared on its destruction.
// Window thread only.
main_window* current_window();
void set_current_window(main_window* w);
Ui::main_window& controls();  // the current window's controls; window thread only
QTimer& countdown_timer();    // 时钟1

// Writing the period of 时钟1: 0 stops it, anything else starts it afresh with that period.
void set_timer_period(int ms);

// Runs fn on the window's thread and waits for it. Called from the window's thread it runs fn
// directly. Once the window is gone fn is not run and false comes back, so a late worker never
// touches a freed widget.
bool on_window_thread(const std::function<void()>& fn);

}  // namespace vorn
