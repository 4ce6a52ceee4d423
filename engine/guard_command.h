#pragma once

#include "engine/settings.h"
#include "guard/date_time.h"

#include <QString>

#include <cstdint>

namespace vorn {

class guard_object;

// A command a view sends to a guard that runs in another process: what the window's buttons and
// the tray's entries ask of guard_object, as a value that can travel.
struct guard_command {
    enum class kind {
        open,            // run the guard of `file` (it joins the process's guards)
        start,           // `fields` typed in the window, then arm with `choice` every `number` min
        postpone,        // the next check `number` seconds later
        stop_countdown,  // the countdown stops where it stands
        check_now,
        restart_now,
        maintain,       // maintenance for `number` minutes from now (0 ends it)
        mute,           // alerts held back until `number` (0 lets them through)
        resume,         // 启动后自动开始守护 on or off (`on`)
        sudo_password,  // the typed password is also the sudo password (`on`)
        reload,         // the guard's file changed: read it again
    };
    kind what = kind::open;
    QString file;  // the guard's settings file (absolute)
    settings_fields fields;
    std::int32_t choice = 0;
    std::int64_t number = 0;
    bool on = false;
};

inline guard_command command_for(guard_command::kind what, const QString& file) {
    guard_command c;
    c.what = what;
    c.file = file;
    return c;
}

// Carries out `command` on `guard` (the process that runs it). Why it could not, or empty.
QString apply_guard_command(guard_object& guard, const guard_command& command);

}  // namespace vorn
