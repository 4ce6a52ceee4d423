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
    // 2024-02-29 13:05:09 and a minute later, on the queue's local calendar clock.
    constexpr std::int64_t at = 1709211909;
    dialog.show_states([] {
        return std::vector<vorn::channel_state>{
            {"c1", 0, at, 0, false, ""},
            {"c2", 1, at, at + 60, true, "HTTP 200: errcode 310000 sign not match"}};
    });
    dialog.list->setCurrentRow(1);
    dialog.show();
    bool saved = false;
    QTimer::singleShot(1500, [&] {
        saved = dialog.grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    return saved ? 0 : 1;
}
