#pragma once

// A panel's X11 system tray, as small as a tray manager can be: it owns the
// _NET_SYSTEM_TRAY_S<screen> selection, announces itself with the MANAGER client message on the
// root window, records the icons that ask to dock, and goes away by destroying its window, as a
// panel that exits or restarts does. Its own connection to the test's display ($DISPLAY); it does
// not embed anything.

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

namespace vorn::test {

class x11_tray_manager {
  public:
    x11_tray_manager();
    ~x11_tray_manager();
    x11_tray_manager(const x11_tray_manager&) = delete;
    x11_tray_manager& operator=(const x11_tray_manager&) = delete;

    bool connected() const { return connection_ != nullptr; }
    // The tray comes up; false when the selection could not be taken.
    bool start();
    // The tray goes away: its window is destroyed, which also gives up the selection.
    void stop();
    // Every dock request so far (the icon windows, in order), including any that just arrived.
    std::vector<uint32_t> dock_requests();

  private:
    xcb_atom_t atom(const char* name);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t selection_ = XCB_NONE;
    xcb_atom_t manager_ = XCB_NONE;
    xcb_atom_t opcode_ = XCB_NONE;
    std::vector<uint32_t> docked_;
};

}  // namespace vorn::test
