#pragma once

#include "alert/alert.h"
#include "alert/policy.h"
#include "engine/alert_mute.h"
#include "engine/guard_command.h"
#include "engine/restart_settings.h"
#include "engine/settings.h"
#include "engine/watch_settings.h"
#include "guard/guard_cycle.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

class alert_dispatcher;
class cycle_log;
class result_mailbox;
struct alert_settings;

// Everything a view shows of one guard. Read-only to views; the guard updates it in place before
// it says `changed` (or, for the countdown alone, `countdown_moved`).
struct guard_snapshot {
    QString settings_file;     // the conf.ini the guard reads at start and writes at its end
    bool default_file = true;  // the file this copy uses without --config
    settings_fields fields;    // the five settings as the guard guards with them now

    bool busy = false;                  // a cycle is running
    std::int32_t service_choice = 0;    // 0 none, 1..5 catalogue row
    std::int32_t interval_minutes = 0;  // check interval, >= 1 once armed
    date_time next_check = 0;           // 0 while not armed
    QString service_name;
    // A unit the guard watches that is not the preset's (empty for none), and how many checks
    // judge it (0: the routine restart at every cycle).
    QString watched_unit;
    int check_count = 0;
    bool counting = false;  // the countdown ticks (armed, no cycle running, not stopped)
    QString status_line;    // "待运行", the countdown, or the query in progress

    QString outcome_line;  // the last outcome: its clock and a few words; empty before any
    QStringList history;   // the newest outcomes, newest first, "YYYY-MM-DD HH:MM:SS <sentence>"
    std::optional<bool> last_success;  // of the latest cycle since Start; none before
    bool paused = false;               // stopped after refused logins in a row; Start arms again

    date_time mute_until = 0;  // alerts held back until then; 0 they go out
    bool resume = false;       // arms itself at start with the last accepted Start
    bool password_for_sudo = false;
    bool testing_connection = false;
    bool channels_failing = false;  // an alert channel's latest delivery failed
    QString notices;  // what the operator should know that the settings did not say, by line
    // Why a guard set to resume did not start (no password to be had, details missing); empty
    // once it runs or when it was not to resume.
    QString not_started;
    // Until when the guard is in maintenance (checks and logs, neither restarts nor alerts);
    // 0 outside every window.
    date_time maintenance_until = 0;
    bool restarts_stopped = false;  // the restart budget is spent: checks go on, restarts do not

    // Armed and idle, but the countdown stopped (a postpone length was picked).
    bool countdown_stopped() const { return !busy && next_check != 0 && !counting; }
    bool can_check_now() const {
        return !busy && next_check != 0 && (service_choice != 0 || !watched_unit.isEmpty());
    }
};

// What the server answered one command asked over the guard's login, off the window's thread.
struct server_answer {
    bool ran = false;  // the command reached the server and came back
    std::string out;
    std::optional<int> exit_status;
    std::string error_line;  // the first line of its stderr
    std::string reason;      // why it did not run (the SSH layer's words)
};

// What one alert decision calls for: said on the desktop by a view and sent to the channels by
// the guard itself. Both come from the same decision, so a paused guard alerts both or neither.
struct guard_alert {
    alert_kind kind = alert_kind::failure;
    cycle_result result;  // the cycle the alert is about (for a reminder, the lasting failure)
    bool paused = false;  // the guard stopped after it
    QString server;       // the host the cycle reached, as typed
    QString service;      // the catalogue's name
    // The restart rules' headline ("需要人工处理") in place of the kind's own words, and the
    // lines that back it (the last restarts); empty for an alert of the outcome alone.
    QString headline{};
    QStringList details{};
};

// One guard: the settings file it guards with, its countdown, its cycles, the pause after refused
// logins, its outcomes, mute and resume, its alerts and its log. It runs under a QCoreApplication
// (no display needed); a window, the tray or any other view reads its snapshot and sends it the
// commands below. Everything runs on the thread that made it; cycles and sends run on background
// tasks and come back through its mailbox.
class guard_object : public QObject {
    Q_OBJECT

  public:
    // How many newest outcomes the history keeps.
    static constexpr int history_length = 10;

    // Reads `settings_file` (absolute; may not exist yet). The password and the channels' secrets
    // are read from the keyring later, by load_secrets, so a view can show itself first.
    explicit guard_object(const QString& settings_file, QObject* parent = nullptr);
    ~guard_object() override;

    const guard_snapshot& snapshot() const { return snapshot_; }
    // The cycle log beside the settings file; empty without a place for it.
    QString log_path() const;
    alert_dispatcher& alerts();

    // The five settings as the operator edits them; used by the next command or cycle.
    void set_fields(const settings_fields& fields);
    // Reads the password and the channels' secrets from the keyring (once; waits for it).
    void load_secrets();
    // True while a keyring call is being waited for (events are handled meanwhile).
    bool in_keyring_wait() const { return keyring_waits_ > 0; }

    // Commands. Each says `changed` when it changed anything.
    // The service the next cycle checks, before Start has the interval it needs: a Start whose
    // interval is refused still changes the service of a guard that counts down.
    void choose_service(std::int32_t choice);
    // Arms with catalogue row `choice` every `minutes` (the caller checked both); with a unit of
    // its own, `choice` may be 0.
    void arm(std::int32_t choice, std::int32_t minutes);
    // Arms as the last accepted Start did, when resume is on and one was recorded; once.
    void resume_guard();
    // The first check of a guard armed together with many others, at `at` within its interval
    // rather than a whole interval from now; nothing while a cycle runs or when not armed.
    void spread_first_check(date_time at);
    // Moves the next check `seconds` later; false when never armed.
    bool postpone(std::int64_t seconds);
    // Stops the countdown where it stands (a postpone length was picked).
    void stop_countdown();
    // The countdown's tick: the status line, or the cycle once nothing is left.
    void refresh_countdown();
    // A cycle now, as when the countdown runs out; false while one runs or while not armed.
    bool check_now();
    // The operator's own restart (立即重启): a restart cycle now, whatever the restart rules
    // hold back; false while a cycle runs or while not armed.
    bool restart_now();
    // Maintenance from now for `minutes` (0 ends it), kept in the settings file so a restart of
    // the program keeps it. Why it was not kept, or empty.
    QString maintain_for(int minutes);
    // The recurring windows ([maintenance] weekly) and the restart rules, saved and used from
    // the next cycle on; why they were not saved, or empty.
    const maintenance_windows& maintenance() const { return maintenance_; }
    QString save_weekly_maintenance(const std::vector<weekly_window>& weekly);
    const restart_rules& rules() const { return rules_; }
    QString save_rules(const restart_rules& rules);
    // Logs in once and out again; `connection_tested` gives the answer. False while a cycle or a
    // test runs.
    bool test_connection();
    void mute_until(date_time until);  // 0 lets alerts through again
    void set_resume(bool on);
    void set_password_for_sudo(bool on);
    // Runs `command` once over the guard's login on a background task; `on_answer` gets what came
    // back, on this thread, unless the guard is gone by then.
    void ask_server(const std::string& command,
                    std::function<void(const server_answer&)> on_answer);
    // What the guard watches, as loaded or last saved.
    const watch_settings& watch() const { return watch_.watch; }
    // Writes what the guard watches to the settings file and uses it from the next cycle on; why
    // it failed, or empty.
    QString save_watch(const watch_settings& now);
    // Writes the alert channels to the settings file and the keyring; why it failed, or empty.
    QString save_alert_settings(const alert_settings& now);
    // A reminder falls due while a failure lasts (also looked for every minute on its own).
    void check_reminder();
    // Something the operator should know: said once in the log and kept in the notices.
    void add_notice(const QString& text);
    // Writes the settings back; why it could not, or empty. The guard does nothing after it.
    QString shut_down();
    // Ends the guard without writing its settings back: a process that edits nothing (the
    // engine without a window) leaves a file edited by hand meanwhile as it is.
    void end_unsaved();
    bool is_shut_down() const { return shut_down_; }

    // One log line for this guard.
    void log(const std::string& text);
    // Every later log line also goes to `echo` (a process without a window: its journal).
    void set_log_echo(std::function<void(const std::string&)> echo) { echo_ = std::move(echo); }

    // A view of a guard that another process runs: the commands above go to `send` instead of
    // being carried out here, no cycle ever starts here, and take_remote_snapshot shows what the
    // guard there does. The five fields stay this view's own: they travel with a Start.
    void run_remotely(std::function<void(const guard_command&)> send);
    bool remote() const { return static_cast<bool>(remote_); }
    void take_remote_snapshot(const guard_snapshot& there);
    // The process that ran the guard went away: `why` stands in the status line and the notices,
    // and the view runs nothing of its own.
    void remote_gone(const QString& why);

    // Runs what background tasks handed over; woken by the mailbox.
    Q_INVOKABLE void drain();

  signals:
    void changed();
    void countdown_moved();
    // A cycle ended, said before the `changed` that shows it: what it found, and how long it ran
    // from its start to its result, by the steady clock.
    void cycle_finished(const vorn::cycle_result& result, double seconds);
    // A cycle's outcome calls for an alert that is not held back.
    void alert_due(const vorn::guard_alert& alert);
    // The answer to test_connection.
    void connection_tested(bool opened);
    // Alert channels whose deliveries began to fail (by name), said once per run of failures.
    void channels_failing(const QStringList& names);
    // A keyring wait is over (a view may take up a close held back meanwhile).
    void keyring_wait_over();

  private:
    void start_cycle();
    void slot_wait_long();
    void cycle_began();
    void finish_cycle(const cycle_request& described, const cycle_result& result);
    void decide_and_alert(bool success, const cycle_result& result, bool paused);
    std::optional<decision> judge(const cycle_request& described, const cycle_result& result);
    void follow(const decision& d, const cycle_result& result);
    void send_restart_alert(const restart_alert& a, const cycle_result& result);
    void show_maintenance();
    void send_alert(const guard_alert& about);
    void keep_guard_choices(const guard_choices& before);
    void log_own_commands_refusal();
    void watch_mute_end();
    void set_counting(bool on);
    void fall_due();
    void begin_keyring_wait();
    void end_keyring_wait();
    void take_outside_secret();
    void send_remote(guard_command command);

    guard_snapshot snapshot_;
    loaded_settings loaded_;  // what the file held, so untouched values go back byte for byte
    watch_settings_read watch_;
    bool secrets_loaded_ = false;
    int keyring_waits_ = 0;
    bool shut_down_ = false;
    bool resume_tried_ = false;
    std::function<void(const std::string&)> echo_;
    QString secret_problem_;  // why no password could be had outside the keyring
    int refused_logins_ = 0;  // refused logins in a row since Start
    QString cycle_host_;      // the server of the cycle running or last run
    std::chrono::steady_clock::time_point cycle_started_;
    QTimer countdown_;
    QTimer slot_wait_;  // a cycle waits for one of the process's slots longer than is usual
    std::chrono::steady_clock::time_point queued_at_{};
    bool waited_long_ = false;            // the log and the status line said the cycle waits
    QTimer mute_end_;                     // says `changed` when a mute runs out
    QTimer reminder_;                     // looks for a reminder while a failure lasts
    outcome_memory memory_;               // the one alert decision's memory
    std::optional<guard_alert> failure_;  // the failure that lasts, for its reminders
    restart_rules rules_;
    maintenance_windows maintenance_;
    restart_memory restarts_;   // the restart rules' memory of this run since Start
    bool restart_due_ = false;  // the next cycle of a guard with checks may restart
    // The lasting failure was alarmed by the restart rules: its recovery is theirs to say.
    bool failure_from_rules_ = false;
    std::unique_ptr<cycle_log> log_;
    std::unique_ptr<alert_dispatcher> alerts_;
    std::shared_ptr<result_mailbox> mailbox_;
    std::function<void(const guard_command&)> remote_;
    QString remote_gone_;  // why the process that ran the guard is no longer there
};

// A cycle request's endpoint from the five fields as they stand.
ssh::endpoint endpoint_from_fields(const settings_fields& fields);
// The server and login of the fields (host, port, user): guards with the same one may share a
// connection.
std::string login_key_of(const settings_fields& fields);
// Whether every field a login needs holds something (blanks count as typed).
bool connection_fields_filled(const settings_fields& fields);

}  // namespace vorn

Q_DECLARE_METATYPE(vorn::guard_alert)
