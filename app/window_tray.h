#pragma once

#include "app/tray_icon.h"

namespace vorn {

class main_window;

// The tray's view of one window, and its menu items wired to that window. `window` must outlive
// the entry: remove it from the tray when the window goes.
tray_guard tray_guard_of(main_window& window);

// Adds `window` to `tray`: minimising it hides it there, its changes refresh the tray, and it
// leaves the tray when it is destroyed.
void put_in_tray(tray_icon& tray, main_window& window);

}  // namespace vorn
