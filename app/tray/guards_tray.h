#pragma once

#include "app/tray/tray_icon.h"

#include <QObject>

#include <memory>

namespace vorn {

class guard_object;
class guard_windows;
struct guard_snapshot;
class main_window;
class overview_window;
class tray_presence;

// What the tray shows of a guard, from its snapshot at `now`.
guard_view view_of(const guard_snapshot& snapshot, date_time now, bool autostart);

// The tray's entry for `guard`: what it shows and what its menu does come from the guard itself;
// what needs a window (show it, its dialogs, the log's viewer, close) goes to `window`, the
// guard's own. Both must outlive the entry: remove it from the tray when the window goes.
tray_guard tray_guard_of(guard_object& guard, main_window& window);

// Adds `window` to `tray`: minimising it hides it there while `presence` says a tray is there,
// a tray going away gives it back, its changes refresh the tray, and it leaves the tray when it
// is destroyed. `presence` must outlive the window's membership.
void put_in_tray(tray_icon& tray, main_window& window, tray_presence& presence);

// The process's one tray icon for every guard window, made once the desktop has a tray: at start
// or whenever the panel comes up later. Windows open by then join it, later ones as they open.
// Without any tray, nothing is made and minimise stays as it is.
class guards_tray : public QObject {
  public:
    guards_tray(guard_windows& windows, tray_presence& presence, QObject* parent = nullptr);
    ~guards_tray() override;

    // Null until a tray has been there.
    tray_icon* icon() const { return icon_.get(); }
    // 总览, made the first time the menu asks for it; null until then.
    overview_window* overview() const { return overview_.get(); }
    void show_overview();

  private:
    void make_when_there();

    guard_windows& windows_;
    tray_presence& presence_;
    std::unique_ptr<tray_icon> icon_;
    std::unique_ptr<overview_window> overview_;
};

}  // namespace vorn
