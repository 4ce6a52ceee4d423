#include "app/desktop/platform.h"

#include "app/desktop/desktop_notifier.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace vorn {
namespace {

platform_seams& installed() {
    static platform_seams seams = real_platform();
    return seams;
}

}  // namespace

platform_seams real_platform() {
    return platform_seams{
        .message_box = show_message_box,
        .cycle = real_guard_seams(),
        .notify = send_desktop_notification,
        .withdraw_notification = withdraw_desktop_notification,
        .open_file = open_with_desktop,
        .confirm = ask_confirmation,
        .choose_file = choose_file_with_dialog,
        .ask_password = ask_password_with_dialog,
    };
}

const platform_seams& platform() { return installed(); }

scoped_platform::scoped_platform(platform_seams fakes)
    : previous_(std::exchange(installed(), std::move(fakes))), guards_(installed().cycle) {}

scoped_platform::~scoped_platform() { installed() = std::move(previous_); }

void show_message_box(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"), text, QMessageBox::Ok, parent);
    box.setWindowModality(Qt::WindowModal);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    // No minimum width of our own on the text: an explicit one replaces the label's own size
    // hint, and the box then came up that wide whatever its text. QMessageBox already sizes
    // itself to the text at the box's font and leaves room for the title.
    box.exec();
}

bool ask_confirmation(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"), text,
                    QMessageBox::Ok | QMessageBox::Cancel, parent);
    box.setWindowModality(Qt::WindowModal);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

QString choose_file_with_dialog(QWidget* parent, const QString& title, bool save,
                                const QString& suggested, const QString& filter) {
    return save ? QFileDialog::getSaveFileName(parent, title, suggested, filter)
                : QFileDialog::getOpenFileName(parent, title, suggested, filter);
}

std::optional<QString> ask_password_with_dialog(QWidget* parent, const QString& text) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("登录密码"));
    dialog.setLabelText(text);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setOkButtonText(QStringLiteral("确定"));
    dialog.setCancelButtonText(QStringLiteral("跳过"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

namespace {

// One notifier for the process, made on first use on the window's thread and owned by the
// application, so each notification replaces the one before it under its key.
desktop_notifier& process_notifier() {
    static desktop_notifier* notifier = new desktop_notifier(QCoreApplication::instance());
    return *notifier;
}

}  // namespace

void send_desktop_notification(const notification& n, notification_done done) {
    process_notifier().notify(
        n.summary, n.body, n.is_failure,
        [done = std::move(done)](bool delivered, const QString& why) {
            if (done) done(delivered, why);
        },
        n.key, n.actions, n.on_action);
}

void withdraw_desktop_notification(const QString& key) { process_notifier().withdraw(key); }

bool open_with_desktop(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

}  // namespace vorn
