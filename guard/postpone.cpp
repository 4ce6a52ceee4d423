#include "guard/postpone.h"

#include "app/app_state.h"
#include "app/platform.h"
#include "guard/guard_cycle.h"
#include "ui_main_window.h"

namespace vorn {

void postpone_check() {
    app_state& s = state();
    if (s.next_check == 0) {
        // Never armed: there is no check to move.
        platform().message_box(QStringLiteral("守护尚未开始，无需延时"));
        return;
    }
    if (controls().组合框1->currentIndex() == 0) {
        s.next_check += 3600;
        platform().message_box(QStringLiteral("已延时1小时"));
    } else {
        s.next_check += 24 * 3600;
        platform().message_box(QStringLiteral("已延时1天"));
    }
    refresh_countdown();
}

void choose_postpone_length() {
    set_timer_period(0);
    const bool one_hour = controls().组合框1->currentIndex() == 0;
    controls().按钮3->setText(one_hour ? QStringLiteral("延时1小时") : QStringLiteral("延时1天"));
}

}  // namespace vorn
