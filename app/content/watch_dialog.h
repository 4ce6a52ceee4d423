#pragma once

// 守护内容: what one guard watches — any systemd unit (completed from the server's own list), the
// checks that judge it, how it is restarted and how long it is given to come back.

#include "guard/restart_policy.h"
#include "guard/watch.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QButtonGroup;
class QGroupBox;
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

    // The group 重启规则: the restart rules and the weekly maintenance windows, saved by `save`
    // (why it could not, or empty) before what the guard watches. Hidden until this is called.
    using rules_save_fn =
        std::function<QString(const restart_rules&, const std::vector<weekly_window>&)>;
    void show_restart_rules(const restart_rules& rules, const std::vector<weekly_window>& weekly,
                            rules_save_fn save);
    restart_rules edited_rules() const;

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
    QGroupBox* rules_group_;
    std::vector<std::pair<int restart_rules::*, QSpinBox*>> rule_fields_;
    QLineEdit* weekly_;
    rules_save_fn save_rules_;
};

// "HTTP", "单元状态", ...: a check's kind as the list names it.
QString check_kind_text(check_kind kind);

}  // namespace vorn
