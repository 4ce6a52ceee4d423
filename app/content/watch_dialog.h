#pragma once

// 守护内容: what one guard watches — any systemd unit (completed from the server's own list), the
// checks that judge it, how it is restarted and how long it is given to come back.

#include "guard/watch.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;
class QStackedWidget;
class QStringListModel;

namespace vorn {

// One check's fields, each kind on a page of its own.
class check_dialog : public QDialog {
    Q_OBJECT
  public:
    explicit check_dialog(const check& current, QWidget* parent = nullptr);
    // The check as the fields hold it.
    check edited() const;

  private:
    void accept_if_valid();

    QLineEdit* name_;
    QComboBox* kind_;
    QSpinBox* time_limit_;
    QStackedWidget* pages_;
    QComboBox* service_;
    QLineEdit* unit_;
    QLineEdit* host_;
    QSpinBox* port_;
    QLineEdit* url_;
    QLineEdit* statuses_;
    QComboBox* match_;
    QLineEdit* pattern_;
    QSpinBox* latency_;
    QLineEdit* command_;
};

class watch_dialog : public QDialog {
    Q_OBJECT
  public:
    // `ask` runs one command on the guard's server and calls back with (ran, out, exit status 0,
    // the server's words); `save` stores the settings and gives why it could not, or empty.
    using ask_fn = std::function<void(
        const std::string& command, std::function<void(bool ran, const std::string& out,
                                                       bool succeeded, const std::string& words)>)>;
    watch_dialog(const watch_settings& current, ask_fn ask,
                 std::function<QString(const watch_settings&)> save, QWidget* parent = nullptr);

    // The settings as the dialog holds them.
    watch_settings edited() const;
    // The units the server listed, for the completion.
    QStringList known_units() const;

  private:
    void list_units();
    void refresh_list();
    void open_check(const check& current, int row);  // row -1: a new check
    void add_check();
    void edit_check();
    void remove_check();
    void try_save();
    void save_checked(const watch_settings& w);

    ask_fn ask_;
    std::function<QString(const watch_settings&)> save_;
    std::vector<check> checks_;
    QStringList units_;
    QStringListModel* unit_model_;
    QLineEdit* unit_;
    QLabel* units_state_;
    QListWidget* list_;
    QButtonGroup* restart_way_;
    QLineEdit* restart_command_;
    QSpinBox* grace_;
};

// "HTTP", "单元状态", ...: a check's kind as the list names it.
QString check_kind_text(check_kind kind);

}  // namespace vorn
