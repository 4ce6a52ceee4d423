#pragma once

#include "app/alert_mute.h"
#include "app/app_state.h"
#include "app/settings.h"
#include "guard/guard_cycle.h"

#include <QButtonGroup>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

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

class result_mailbox;
class cycle_log;
class alert_dispatcher;
struct service_option;

// Makes the application's default font one that fits the window's fixed geometry, which was laid
// out for a small dialog font; Linux desktops default to a larger one that clips the captions.
void use_compact_default_font();

// What the footer's outcome label shows for a result: the clock of its end, then its few words.
QString outcome_label_line(const cycle_result& result);

// The caption of a guard's window: the form's title, and for a settings file other than the
// default one the server's address (the file's name while no address is typed), so that several
// windows can be told apart.
QString guard_window_title(const QString& form_title, bool default_file, const QString& address,
                           const QString& settings_file);

// One guard's window. It owns the guard's state; its controls' events run the operations below.
// Creating it runs start_up; closing it runs shut_down, which saves the settings.
class main_window : public QWidget {
    Q_OBJECT

  public:
    // On the settings file this copy uses by default (settings_path()).
    explicit main_window(QWidget* parent = nullptr);
    // On the settings file `settings_file` (absolute; may not exist yet).
    explicit main_window(const QString& settings_file, QWidget* parent = nullptr);
    ~main_window() override;

    const window_controls& roles() const { return roles_; }
    QTimer& timer() { return 时钟1_; }
    const app_state& state() const { return state_; }
    // The cycle log beside the conf.ini in use.
    QString log_path() const;
    // Opens the log with the desktop's viewer; where that cannot be done, a box says why and
    // gives the file's full path, so the operator can open it by hand.
    void open_log();
    const QString& conf_path() const { return settings_path_; }
    // How many newest outcomes the footer's tool tip lists.
    static constexpr int history_length = 10;

    void start_up();
    void shut_down();
    // A close that nobody may be there to watch (a stop signal, the session ending): a save that
    // fails is logged rather than shown in a box that would hold the exit until someone clicks.
    void close_unattended();
    // Something the operator should know that does not come from the settings: said once in the
    // log and kept in the footer's tool tip with the settings' notices.
    void add_notice(const QString& text);
    void test_connection();                               // click of 按钮1
    void arm_guard();                                     // click of 按钮2
    void refresh_countdown();                             // tick of 时钟1, and called directly
    void start_guard_cycle();                             // when the check falls due
    void finish_guard_cycle(const cycle_result& result);  // a worker's result arrived
    void postpone_check();                                // click of 按钮3
    void choose_postpone_length();  // an item of 组合框1 selected by the user
    void edit_alert_channels();     // 告警通道 from the outcome label's context menu
    void edit_sudo_password();      // sudo 密码 from the same menu and from the tray
    alert_dispatcher& alerts() { return *alerts_; }

    // Runs what workers handed over; woken by the mailbox.
    Q_INVOKABLE void drain();

    // For the tray and anything else that shows this guard outside the window.
    // A cycle now, exactly as when the countdown runs out; refused (false) while one runs or
    // while the guard is not armed.
    bool run_check_now();
    bool can_check_now() const;
    // Stopped by refused logins in a row; only 开始执行 arms it again.
    bool paused_after_refused_logins() const;
    // Armed and no check running, but the countdown stopped (a postpone length was picked).
    bool countdown_stopped() const;
    // Alerts (the desktop notification, and whatever else alerts later) held back until a time.
    alert_mute mute() const { return alert_mute{loaded_.guard.mute_until}; }
    bool alerts_muted(date_time now) const { return mute().held_back(now); }
    // Kept in conf.ini at once, so it outlives a restart; 0 lets alerts through again.
    void mute_alerts_until(date_time until);
    // Arm at start with the last accepted Start's service and interval; kept in conf.ini at once.
    bool resume_on() const { return loaded_.guard.resume; }
    void set_resume(bool on);
    // Whether the typed password also goes to sudo after a key login; kept in conf.ini at once.
    bool password_for_sudo() const { return loaded_.guard.password_for_sudo; }
    void set_password_for_sudo(bool on);
    // Arms the guard as a Start would now, when resume is on and a Start was recorded; once per
    // window, after the first frame. Nothing happens (and nothing is asked) otherwise.
    void resume_guard();
    std::optional<bool> last_success() const { return last_success_; }
    QString last_outcome() const { return history_.isEmpty() ? QString() : history_.first(); }
    QString server() const;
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
    // Armed, a cycle started or ended, postponed, countdown stopped, muted, resume or the sudo
    // password switched.
    void guard_changed();
    // The status line was refreshed (every tick while counting).
    void countdown_refreshed();
    // The window has been closed for good: shut_down has run and it is about to be deleted.
    void closed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void set_guard_controls_enabled(bool enabled);
    void message(const QString& text);
    void log(const std::string& text);
    void ensure_password_loaded();
    void remember_outcome(const cycle_result& result);
    void alert_if_changed(const cycle_result& result);
    void arm_with(const service_option& chosen, std::int32_t minutes);
    void fall_due();
    void keep_guard_keys(const guard_keys& before);
    void watch_mute_end();
    void refresh_title();
    void hold_input(bool held);

    std::unique_ptr<Ui::main_window> ui_;
    window_controls roles_{};
    QTimer 时钟1_;
    QButtonGroup services_;
    bool centred_ = false;
    bool shut_down_ = false;
    bool unattended_close_ = false;  // close_unattended: no box at close
    app_state state_;
    std::shared_ptr<result_mailbox> mailbox_;
    QString settings_path_;     // the conf.ini read at start is the one written at close
    bool default_file_ = true;  // settings_path_ is the one this copy uses without --config
    QString form_title_;
    loaded_settings loaded_;  // what it held, so untouched values go back byte for byte
    // The keyring is asked after the first frame; anything that needs the password asks first.
    bool password_loaded_ = false;
    bool first_frame_ = true;
    bool in_keyring_wait_ = false;     // a keyring call is being waited for, handling events
    bool close_deferred_ = false;      // a close came during that wait
    bool testing_connection_ = false;  // clicks and keys on the window are swallowed meanwhile

    std::unique_ptr<cycle_log> log_;
    QString cycle_host_;                    // the server of the cycle running or last run
    QStringList history_;                   // newest first, at most history_length
    std::optional<bool> last_success_;      // of the latest cycle since Start; none before
    int refused_logins_ = 0;                // refused logins in a row since Start
    bool notifier_silence_logged_ = false;  // "no notification service" goes to the log once
    std::unique_ptr<alert_dispatcher> alerts_;
    bool resume_tried_ = false;
    std::function<bool()> hide_when_minimised_;
    bool hidden_to_tray_ = false;
    QTimer mute_end_;  // says guard_changed when a mute runs out
};

}  // namespace vorn
