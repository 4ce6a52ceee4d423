#pragma once

#include "alert/channel.h"
#include "alert/channel_state.h"
#include "engine/alert_settings.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace vorn {

class result_mailbox;

// The form for one channel: its kind, its label and the fields that kind needs, with a line on
// where that kind's address and secret come from. Required fields carry a "*"; OK names the first
// one left empty. Secret fields hide what they hold until their 显示 box is ticked.
class channel_form : public QDialog {
    Q_OBJECT

  public:
    explicit channel_form(const channel& c, QWidget* parent = nullptr);

    // The channel as the fields now stand (the id as it was given).
    channel edited() const;

    // The controls by role, for tests.
    QComboBox* kind;
    QLabel* kind_help;     // where this kind's address and secret come from
    QLabel* placeholders;  // what the webhook's template may name
    QLineEdit* name;
    QLineEdit* webhook_url;
    QLineEdit* signing_secret;
    QLineEdit* content_type;
    QPlainTextEdit* body_template;
    QLineEdit* mail_server;
    QLineEdit* mail_user;
    QLineEdit* mail_password;
    QLineEdit* mail_from;
    QLineEdit* mail_to;
    QCheckBox* show_webhook_url;
    QCheckBox* show_signing_secret;
    QCheckBox* show_mail_password;
    QLabel* problem;

  private:
    struct row {
        QWidget* widget;  // what the form shows or hides for the row
        QString caption;  // without the "*"
        std::vector<channel_kind> shown;
        bool required;
        std::function<bool()> empty;
    };
    channel_kind chosen_kind() const;
    void show_fields_of_kind();
    void accept() override;

    std::string id_;
    std::vector<row> rows_;
};

// 告警通道: the channels, add / edit / remove, enabled per channel, the reminder interval, and a
// test message whose answer the service gave is shown here. OK saves through `save`, which gives
// why it could not, or empty. Once given a source of channel states (show_states), each channel
// says how its last delivery went, what waits for it and the last error.
class alert_channels_dialog : public QDialog {
    Q_OBJECT

  public:
    using saver = std::function<QString(const alert_settings&)>;
    using log_line = std::function<void(const std::string&)>;
    // The channels' states as the alert queue has them now; asked again every few seconds.
    using state_source = std::function<std::vector<channel_state>()>;

    alert_channels_dialog(alert_settings settings, saver save, log_line log,
                          QWidget* parent = nullptr);
    ~alert_channels_dialog() override;

    const alert_settings& current() const { return settings_; }
    // The channel form as add / edit open it; tests fill it in before it is accepted.
    channel_form* open_form() const { return form_; }
    // True while a test message is on its way.
    bool testing() const { return testing_; }
    // Shows each channel's state from `source` from now on; an empty source hides them.
    void show_states(state_source source);
    // Asks the source again at once.
    void refresh_states();

    // The controls by role, for tests.
    QListWidget* list;
    QPushButton* add_button;
    QPushButton* edit_button;
    QPushButton* remove_button;
    QPushButton* test_button;
    QSpinBox* reminder_hours;
    QLabel* answer;
    QLabel* empty_hint;  // inside the list while it is empty
    QLabel* state_line;  // the selected channel's last delivery, waiting alerts, last error
    // The server typed in the guard's window when a test message goes; none when unset.
    std::function<QString()> server;

    Q_INVOKABLE void drain();

  private:
    void refill();
    void selection_changed();
    QString item_text(const channel& c) const;
    QString state_text(const channel& c) const;
    const channel* selected() const;
    void add_channel();
    void edit_channel();
    void remove_channel();
    void send_test();
    void open_channel_form(const channel& c, bool is_new);
    void accept() override;
    std::string fresh_id() const;

    alert_settings settings_;
    saver save_;
    log_line log_;
    channel_form* form_ = nullptr;
    bool testing_ = false;
    std::string selected_id_;  // whose test answer the answer line may show
    state_source states_;
    std::vector<channel_state> known_states_;
    QTimer* state_timer_;
    std::shared_ptr<result_mailbox> mailbox_;
};

}  // namespace vorn
