#include "app/window/sudo_password_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace vorn {

sudo_password_dialog::sudo_password_dialog(bool on, std::function<void(bool)> chosen,
                                           QWidget* parent)
    : QDialog(parent), chosen_(std::move(chosen)) {
    setWindowTitle(QStringLiteral("sudo 密码"));
    also_sudo = new QCheckBox(QStringLiteral("登录密码也是此服务器的 sudo 密码"), this);
    also_sudo->setChecked(on);
    auto* explained = new QLabel(
        QStringLiteral(
            "勾选后，sudo 要求密码时，即使是用密钥或 ssh-agent 登录的，也把输入的密码交给 "
            "sudo。\n默认关闭：用密钥登录时，密码框里是密钥的口令，绝不能发送到服务器；"
            "只有用密码登录时才会自动交给 sudo。"),
        this);
    explained->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok = buttons->button(QDialogButtonBox::Ok);
    cancel = buttons->button(QDialogButtonBox::Cancel);
    ok->setText(QStringLiteral("确定"));
    cancel->setText(QStringLiteral("取消"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(also_sudo);
    layout->addWidget(explained);
    layout->addWidget(buttons);
    resize(420, 150);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void sudo_password_dialog::accept() {
    if (chosen_) chosen_(also_sudo->isChecked());
    QDialog::accept();
}

}  // namespace vorn
