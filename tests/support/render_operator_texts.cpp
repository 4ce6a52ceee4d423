// Renders, for the README, what the operator reads: the window's footer after a failed check with
// its outcome label and that label's tool tip, the box "请先填写远程信息并测试连接", the tray's
// menu with two guards, and 告警通道 before any channel is added. Writes footer.png,
// message-box.png, tray-menu.png and alert-dialog-empty.png into the directory named on the
// command line. Run by scripts/screenshot_operator_texts.sh under Xvfb.

#include "app/alerts/alert_channels_dialog.h"
#include "app/desktop/platform.h"
#include "app/tray/tray_icon.h"
#include "app/window/main_window.h"
#include "guard/date_time.h"
#include "guard/guard_cycle.h"
#include "guard/operator_reason.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolTip>

namespace {

// One failed cycle as the guard words it: the label's few words and the tool tip's sentence.
vorn::cycle_result failed_at(vorn::date_time ended) {
    vorn::cycle_result r;
    r.end = vorn::cycle_end::restart_failed;
    r.ended = ended;
    r.restart_status = 1;
    r.why = vorn::cycle_failure(vorn::cycle_cause::sudo_not_allowed);
    r.reason = vorn::operator_reason(r.why);
    return r;
}

QString history_line(const vorn::cycle_result& r) {
    return QString::fromStdString(vorn::format_date_time(r.ended) + ' ' + vorn::outcome_text(r) +
                                  " — " + vorn::operator_reason(r));
}

// Two guards as the tray sees them: one counting down, one whose last check failed.
std::vector<vorn::guard_view> two_guards(vorn::date_time now) {
    vorn::guard_view web;
    web.name = QStringLiteral("web1");
    web.server = QStringLiteral("10.0.0.5");
    web.service = QStringLiteral("Nginx");
    web.next_check = now + 600;
    web.now = now;
    web.can_check_now = true;
    vorn::guard_view db = web;
    db.name = QStringLiteral("db");
    db.server = QStringLiteral("10.0.0.7");
    db.service = QStringLiteral("MySQL");
    db.last_failed = true;
    db.last_outcome = QStringLiteral("2024-02-29 13:05:09 重启失败");
    return {web, db};
}

// The tray's menu as it opens, grabbed with its first guard's submenu open beside it.
bool save_tray_menu(vorn::date_time now, const QString& file) {
    vorn::tray_icon tray;
    for (const vorn::guard_view& v : two_guards(now)) {
        vorn::tray_guard g;
        g.view = [v] { return v; };
        g.show = g.check_now = g.restart_now = g.open_log = g.history = g.alert_channels =
            g.watch = g.sudo_password = g.close = [] {};
        g.mute = g.maintain = [](int) {};
        g.set_autostart = g.set_resume = [](bool) {};
        tray.add_guard(std::move(g));
    }
    tray.set_new_guard([] {});
    tray.set_overview([] {});
    tray.set_transfer([] {}, [] {});
    tray.refresh();
    QMenu& menu = tray.menu();
    emit menu.aboutToShow();
    menu.popup(QPoint(10, 10));
    QMenu* sub = nullptr;
    int sub_top = 0;
    for (QAction* a : menu.actions()) {
        if (a->menu() == nullptr) continue;
        sub = a->menu();
        sub_top = menu.actionGeometry(a).top();
        menu.setActiveAction(a);
        sub->popup(QPoint(10 + menu.width(), 10 + sub_top));
        break;
    }
    QApplication::processEvents();
    const QPixmap top = menu.grab();
    const QPixmap side = sub != nullptr ? sub->grab() : QPixmap();
    QImage both(top.width() + side.width(), std::max(top.height(), sub_top + side.height()),
                QImage::Format_RGB32);
    both.fill(QColor(60, 60, 60));
    {
        QPainter p(&both);
        p.drawPixmap(0, 0, top);
        p.drawPixmap(top.width(), sub_top, side);
    }
    if (sub != nullptr) sub->hide();
    menu.hide();
    return sub != nullptr && both.save(file);
}

// 告警通道 before any channel is added: the hint in the list says what to press.
bool save_empty_alert_dialog(const QString& file) {
    vorn::alert_channels_dialog dialog(vorn::alert_settings{}, nullptr, nullptr);
    dialog.show();
    QApplication::processEvents();
    return dialog.grab().save(file);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) return 2;
    const QString dir = QString::fromLocal8Bit(argv[1]);
    vorn::use_compact_default_font();
    vorn::main_window window(dir + QStringLiteral("/conf.ini"));
    const vorn::window_controls& ui = window.roles();
    // 2024-02-29 13:05:09 and half an hour earlier.
    constexpr vorn::date_time at = 1709211909;
    const vorn::cycle_result last = failed_at(at), before = failed_at(at - 1800);
    ui.outcome->setText(vorn::outcome_label_line(last));
    window.show();
    bool saved = false;
    QTimer::singleShot(800, [&] {
        const QString tip = history_line(last) + u'\n' + history_line(before);
        QToolTip::showText(ui.outcome->mapToGlobal(QPoint(4, ui.outcome->height())), tip,
                           ui.outcome);
    });
    QTimer::singleShot(1600, [&] {
        QWidget* tip_label = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->inherits("QTipLabel") && w->isVisible()) tip_label = w;
        }
        const QPixmap footer = window.grab(QRect(0, 220, window.width(), 24));
        const QPixmap tip = tip_label != nullptr ? tip_label->grab() : QPixmap();
        QImage both(std::max(footer.width(), tip.width() + 160), footer.height() + tip.height() + 4,
                    QImage::Format_RGB32);
        both.fill(window.palette().color(QPalette::Window));
        {
            QPainter p(&both);
            p.drawPixmap(0, 0, footer);
            p.drawPixmap(std::min(160, both.width() - tip.width()), footer.height() + 4, tip);
        }
        saved = tip_label != nullptr && both.save(dir + QStringLiteral("/footer.png"));
        // The real box, modal to the window, grabbed once it stands and then closed.
        QTimer::singleShot(800, [&] {
            QWidget* box = QApplication::activeModalWidget();
            saved = saved && box != nullptr &&
                    box->grab().save(dir + QStringLiteral("/message-box.png"));
            if (box != nullptr) box->close();
            saved = saved && save_tray_menu(at, dir + QStringLiteral("/tray-menu.png"));
            saved =
                saved && save_empty_alert_dialog(dir + QStringLiteral("/alert-dialog-empty.png"));
            QTimer::singleShot(0, &app, &QApplication::quit);
        });
        vorn::show_message_box(&window, QStringLiteral("请先填写远程信息并测试连接"));
    });
    app.exec();
    return saved ? 0 : 1;
}
