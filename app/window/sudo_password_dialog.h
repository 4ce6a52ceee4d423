#pragma once

#include <QDialog>

#include <functional>

class QCheckBox;
class QPushButton;

namespace vorn {

// sudo 密码: the guard's one choice whether the typed password is also the server's sudo
// password, so that it goes to sudo after a key login too. Off unless the operator ticks it: with
// a key login the field holds the key's passphrase. OK hands the box's state to `chosen`.
class sudo_password_dialog : public QDialog {
    Q_OBJECT

  public:
    sudo_password_dialog(bool on, std::function<void(bool)> chosen, QWidget* parent = nullptr);

    // The controls by role, for tests.
    QCheckBox* also_sudo;
    QPushButton* ok;
    QPushButton* cancel;

  private:
    void accept() override;

    std::function<void(bool)> chosen_;
};

}  // namespace vorn
