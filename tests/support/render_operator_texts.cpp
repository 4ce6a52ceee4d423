// Renders, for the README, what the operator reads after a failed check: the window's footer with
// its outcome label and that label's tool tip, and the box "请先填写远程信息并测试连接". Writes
// footer.png and message-box.png into the directory named on the command line. Run by
// scripts/screenshot_operator_texts.sh under Xvfb.

#include "app/desktop/platform.h"
#include "app/window/main_window.h"
#include "guard/date_time.h"
#include "guard/guard_cycle.h"
#include "guard/operator_reason.h"

#include <QApplication>
#include <QLabel>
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
            QTimer::singleShot(0, &app, &QApplication::quit);
        });
        vorn::show_message_box(&window, QStringLiteral("请先填写远程信息并测试连接"));
    });
    app.exec();
    return saved ? 0 : 1;
}
