#pragma once

#include "alert/channel.h"
#include "engine/alert_settings.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace vorn {

class result_mailbox;

// The form for one channel: its kind, its label and the fields that kind needs.
class channel_form : public QDialog {
    Q_OBJECT

  public:
    explicit channel_form(const channel& c, QWidget* parent = nullptr);

    // The channel as the fields now stand (the id as it was given).
    channel edited() const;

    // The controls by role, for tests.
    QComboBox* kind;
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
    QLabel* problem;

  private:
    void show_fields_of_kind();
    void accept() override;

    std::string id_;
    std::vector<std::pair<QWidget*, std::vector<channel_kind>>> rows_;
};

// 告警通道: the channels, add / edit / remove, enabled per channel, the reminder interval, and a
// test message whose answer the service gave is shown here. OK saves through `save`, which gives
// why it could not, or empty.
class alert_channels_dialog : public QDialog {
    Q_OBJECT

  public:
    using saver = std::function<QString(const alert_settings&)>;
    using log_line = std::function<void(const std::string&)>;

    alert_channels_dialog(alert_settings settings, saver save, log_line log,
                          QWidget* parent = nullptr);
    ~alert_channels_dialog() override;

    const alert_settings& current() const { return settings_; }
    // The channel form as add / edit open it; tests fill it in before it is accepted.
    channel_form* open_form() const { return form_; }
    // True while a test message is on its way.
    bool testing() const { return testing_; }

    // The controls by role, for tests.
    QListWidget* list;
    QPushButton* add_button;
    QPushButton* edit_button;
    QPushButton* remove_button;
    QPushButton* test_button;
    QSpinBox* reminder_hours;
    QLabel* answer;
    // The server typed in the guard's window when a test message goes; none when unset.
    std::function<QString()> server;

    Q_INVOKABLE void drain();

  private:
    void refill();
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
    std::shared_ptr<result_mailbox> mailbox_;
};

}  // namespace vorn
