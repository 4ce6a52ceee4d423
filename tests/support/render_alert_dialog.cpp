// Renders the 告警通道 dialog with a few example channels into the PNG named on the command
// line, for the README. Run by scripts/screenshot_alert_dialog.sh under Xvfb.

#include "app/alerts/alert_channels_dialog.h"
#include "app/window/main_window.h"

#include <QApplication>
#include <QListWidget>
#include <QPixmap>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) return 2;
    vorn::use_compact_default_font();
    vorn::alert_settings settings;
    settings.reminder_hours = 2;
    settings.channels.push_back({"c1", "运维群", true, vorn::wecom_robot{}});
    settings.channels.push_back({"c2", "值班群", true, vorn::dingtalk_robot{}});
    settings.channels.push_back({"c3", "飞书告警", false, vorn::feishu_bot{}});
    vorn::email_account mail;
    mail.recipients = {"ops@example.com"};
    settings.channels.push_back({"c4", "值班邮箱", true, mail});
    vorn::alert_channels_dialog dialog(settings, {}, {});
    dialog.list->setCurrentRow(0);
    dialog.show();
    bool saved = false;
    QTimer::singleShot(1500, [&] {
        saved = dialog.grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    return saved ? 0 : 1;
}
