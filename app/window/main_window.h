#pragma once

#include "engine/guard_object.h"

#include <QButtonGroup>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace Ui {
class main_window;
}

namespace vorn {

// The controls by their role, bound once where the form is set up: the window's code and code
// outside it (tests, benchmarks) go by these; the form's object names stay what the
// accessibility tree shows.
struct window_controls {
    QLineEdit* host;
    QLineEdit* port;
    QLineEdit* user;
    QLineEdit* password;
    QLineEdit* interval;
    QPushButton* connect;
    QPushButton* start;
    QPushButton* postpone;
    QComboBox* postpone_length;
    std::array<QRadioButton*, 5> services;  // catalogue rows 1..5
    QLabel* status;                         // countdown and status line
    QLabel* outcome;                        // the last check's end, history in its tool tip
    QLabel* version;
};

// Makes the application's default font one that fits the window's fixed geometry, which was laid
// out for a small dialog font; Linux desktops default to a larger one that clips the captions.
void use_compact_default_font();

// What the footer's outcome label shows for a result: the clock of its end, then its few words.
QString outcome_label_line(const cycle_result& result, bool paused = false);

// A guard's own name: its settings file's name without `.ini` (what 新建守护 was given); empty for
// the default conf.ini's guard, which is the one guard without a name.
QString guard_name(const guard_snapshot& snapshot);

// The caption of a guard's window: the form's title, and for a settings file other than the
// default one its name and server, "<form title> - web1 (10.0.0.5)" (the name alone while no
// address is typed), so that several windows, even on one host, can be told apart; then a unit it
// watches that is not one of the five services, " - php-fpm.service".
QString guard_window_title(const QString& form_title, bool default_file, const QString& address,
                           const QString& settings_file, const QString& unit = QString());

// One guard's window: a view of its guard_object. It fills the form from the guard's snapshot,
// hands what is typed to the guard, turns the controls' events into the guard's commands and shows
// the message boxes. Closing it ends the guard, which saves the settings.
class main_window : public QWidget {
    Q_OBJECT

  public:
    // On the settings file this copy uses by default (settings_path()).
    explicit main_window(QWidget* parent = nullptr);
    // On the settings file `settings_file` (absolute; may not exist yet).
    explicit main_window(const QString& settings_file, QWidget* parent = nullptr);
    ~main_window() override;

    const window_controls& roles() const { return roles_; }
    guard_object& guard() { return *guard_; }
    const guard_object& guard() const { return *guard_; }
    // Opens the log with the desktop's viewer; where that cannot be done, a box says why and
    // gives the file's full path, so the operator can open it by hand.
    void open_log();

    void shut_down();
    // A close that nobody may be there to watch (a stop signal, the session ending): a save that
    // fails is logged rather than shown in a box that would hold the exit until someone clicks.
    void close_unattended();
    void test_connection();         // click of 按钮1
    void arm_guard();               // click of 按钮2
    void refresh_countdown();       // tick of 时钟1, and called directly
    void postpone_check();          // click of 按钮3
    void choose_postpone_length();  // an item of 组合框1 selected by the user
    void edit_alert_channels();     // 告警通道 from the outcome label's context menu
    void edit_watch();              // 守护内容 from the same menu
    void edit_sudo_password();      // sudo 密码 from the same menu and from the tray
    // Arms the guard as a Start would now, when resume is on and a Start was recorded; once per
    // window, after the first frame, with the service's radio checked. Nothing happens (and
    // nothing is asked) otherwise.
    void resume_guard();

    // Asked at each minimise: while it says a tray is there to come back from, minimising hides
    // the window; a click on the tray shows it.
    void set_hide_when_minimised(std::function<bool()> tray_there) {
        hide_when_minimised_ = std::move(tray_there);
    }
    bool hidden_to_tray() const { return hidden_to_tray_; }
    void show_from_tray();
    // The tray went away: a window hidden to it comes back minimised, so it is never stranded.
    void give_back_from_tray();

  signals:
    // The window has been closed for good: its guard has ended and it is about to be deleted.
    void closed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void show_guard();
    void show_countdown();
    void hand_fields_over();
    void set_guard_controls_enabled(bool enabled);
    void message(const QString& text);
    void notify_desktop(const guard_alert& alert);
    // Takes a failure's notification down once it no longer holds (recovered, muted, closed).
    void withdraw_failure_notification();
    void act_on_notification(const QString& action);
    void notify_channels_failing(const QStringList& names);
    void refresh_title();
    void hold_input(bool held);
    void take_up_deferred_close();

    std::unique_ptr<Ui::main_window> ui_;
    window_controls roles_{};
    QTimer 时钟1_;  // ticks with the guard's countdown, so the status line follows it
    QButtonGroup services_;
    bool centred_ = false;
    bool unattended_close_ = false;  // close_unattended: no box at close
    QString form_title_;
    std::unique_ptr<guard_object> guard_;
    bool first_frame_ = true;
    bool close_deferred_ = false;           // a close came during a keyring wait
    bool closing_ = false;                  // the guard is being ended by a close
    bool testing_connection_ = false;       // clicks and keys on the window are swallowed meanwhile
    bool notifier_silence_logged_ = false;  // "no notification service" goes to the log once
    bool failure_notified_ = false;         // a failure's notification may still be up
    std::function<bool()> hide_when_minimised_;
    bool hidden_to_tray_ = false;
};

}  // namespace vorn
