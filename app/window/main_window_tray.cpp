#include "app/window/main_window.h"

#include "app/window/sudo_password_dialog.h"

#include <QEvent>

// The window's side of the tray: the sudo password dialog the tray's menu opens, and hiding to
// the tray when minimised.

namespace vorn {

void main_window::edit_sudo_password() {
    auto* dialog = new sudo_password_dialog(
        guard_->snapshot().password_for_sudo,
        [this](bool on) { guard_->set_password_for_sudo(on); }, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void main_window::show_from_tray() {
    hidden_to_tray_ = false;
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void main_window::give_back_from_tray() {
    if (!hidden_to_tray_) return;
    hidden_to_tray_ = false;
    showMinimized();
}

void main_window::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    const auto tray_there = [this] { return hide_when_minimised_ && hide_when_minimised_(); };
    if (event->type() != QEvent::WindowStateChange || !isMinimized() || !tray_there()) return;
    // Hidden once the state change is over; hiding inside it confuses some window managers.
    QMetaObject::invokeMethod(
        this,
        [this, tray_there] {
            if (!isMinimized() || !tray_there()) return;
            hidden_to_tray_ = true;
            hide();
        },
        Qt::QueuedConnection);
}

}  // namespace vorn
