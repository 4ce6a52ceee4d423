#pragma once

// What the tests read of a window that its users never need: its countdown timer, found by its
// object name as the accessibility tree and the form name it.

#include "app/window/main_window.h"

#include <QTimer>

namespace vorn {

inline QTimer& countdown_timer(main_window& window) {
    return *window.findChild<QTimer*>(QStringLiteral("时钟1"));
}

}  // namespace vorn
