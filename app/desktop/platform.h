#pragma once

#include "engine/guard_seams.h"

#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace vorn {

// What the window reaches the outside world through. The real ones are installed by default;
// tests install fakes with a scoped_platform, which puts the previous set back when it ends.
// One desktop notification; `done` reports later, on the window's thread, whether a
// notification service took it.
struct notification {
    QString summary;
    QString body;
    bool is_failure = false;
    // Replaces the one before it under the same key (a guard's settings file) and is withdrawn by
    // it; empty: the process's one notification without a key.
    QString key;
    // Buttons (action key, label) where the notification service offers actions; `on_action`
    // gets the key of the one clicked, on the window's thread.
    QList<QPair<QString, QString>> actions;
    std::function<void(const QString& action)> on_action;
};
using notification_done = std::function<void(bool delivered, const QString& why)>;

struct platform_seams {
    std::function<void(QWidget* parent, const QString& text)> message_box;  // modal, "提示", OK
    // The local date-time, the calling thread's pause and the SSH login: what a guard cycle is
    // handed, and what the window itself reads its clock and tests a connection through.
    cycle_seams cycle;
    std::function<void(const notification&, notification_done)> notify;
    // Closes the notification last sent under a key, if it is still up.
    std::function<void(const QString& key)> withdraw_notification;
    // With the desktop's default viewer; false when none took it (no viewer registered).
    std::function<bool(const QString& path)> open_file;
    // A question the operator answers 确定 or 取消 (true for 确定); modal, "提示".
    std::function<bool(QWidget* parent, const QString& text)> confirm;
    // The operator's choice of a file to write (`save`) or to read, starting at `suggested`
    // and offering the files `filter` names ("守护设置 (*.ini *.txt);;所有文件 (*)"); empty
    // when cancelled.
    std::function<QString(QWidget* parent, const QString& title, bool save,
                          const QString& suggested, const QString& filter)>
        choose_file;
    // A password typed into a hidden field under `text`; nothing when cancelled.
    std::function<std::optional<QString>(QWidget* parent, const QString& text)> ask_password;
};

const platform_seams& platform();
platform_seams real_platform();

class scoped_platform {
  public:
    explicit scoped_platform(platform_seams fakes);
    ~scoped_platform();
    scoped_platform(const scoped_platform&) = delete;
    scoped_platform& operator=(const scoped_platform&) = delete;

  private:
    platform_seams previous_;
    scoped_guard_seams guards_;  // the guards read their clock and SSH there
};

// Real implementations behind the defaults.
void show_message_box(QWidget* parent, const QString& text);
void send_desktop_notification(const notification& n, notification_done done);
void withdraw_desktop_notification(const QString& key);
bool open_with_desktop(const QString& path);
bool ask_confirmation(QWidget* parent, const QString& text);
QString choose_file_with_dialog(QWidget* parent, const QString& title, bool save,
                                const QString& suggested, const QString& filter);
std::optional<QString> ask_password_with_dialog(QWidget* parent, const QString& text);

}  // namespace vorn
