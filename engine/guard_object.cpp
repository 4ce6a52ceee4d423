#include "engine/guard_object.h"

#include "engine/alert_dispatcher.h"
#include "engine/background_task.h"
#include "engine/cycle_runner.h"
#include "engine/guard_seams.h"
#include "engine/history_recorder.h"
#include "engine/outside_secret.h"
#include "engine/settings_location.h"
#include "engine/shown_text.h"
#include "engine/whole_number.h"
#include "guard/cycle_log.h"
#include "guard/operator_reason.h"
#include "guard/schedule.h"
#include "guard/service_catalogue.h"
#include "ssh/remote_command.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vorn {
namespace {

std::string minutes_text(std::int32_t minutes) { return std::to_string(minutes) + " min"; }

// How often a lasting failure is looked at for its reminder; reminders are whole hours apart.
constexpr int reminder_check_ms = 60 * 1000;

// A cycle that waits this long for a slot says so: a check takes a few seconds, so by then the
// process is busy with many guards at once, and the operator should know why nothing happens.
constexpr int long_slot_wait_ms = 5000;

date_time now() { return guard_seams().now(); }

}  // namespace

ssh::endpoint endpoint_from_fields(const settings_fields& fields) {
    return ssh::endpoint{fields.ip.toStdString(), whole_number_from_text(fields.port),
                         fields.user.toStdString(), fields.password.toStdString()};
}

std::string login_key_of(const settings_fields& fields) {
    const ssh::endpoint where = endpoint_from_fields(fields);
    return where.user + '@' + where.host + ':' + std::to_string(where.port);
}

bool connection_fields_filled(const settings_fields& fields) {
    // Only a field without any character is missing.
    return !fields.ip.isEmpty() && !fields.port.isEmpty() && !fields.user.isEmpty() &&
           !fields.password.isEmpty();
}

guard_object::guard_object(const QString& settings_file, QObject* parent)
    : QObject(parent), mailbox_(std::make_shared<result_mailbox>(this)) {
    qRegisterMetaType<vorn::guard_alert>();
    snapshot_.settings_file = settings_file;
    snapshot_.default_file = same_settings_file(settings_file, settings_path());
    snapshot_.status_line = QStringLiteral("待运行");
    countdown_.setInterval(1000);
    connect(&countdown_, &QTimer::timeout, this, [this] { refresh_countdown(); });
    mute_end_.setSingleShot(true);
    connect(&mute_end_, &QTimer::timeout, this, [this] {
        watch_mute_end();
        emit changed();
    });
    reminder_.setInterval(reminder_check_ms);
    slot_wait_.setSingleShot(true);
    slot_wait_.setInterval(long_slot_wait_ms);
    connect(&slot_wait_, &QTimer::timeout, this, [this] { slot_wait_long(); });
    connect(&reminder_, &QTimer::timeout, this, [this] { check_reminder(); });

    loaded_ = load_settings_file(settings_file);
    snapshot_.fields = loaded_.fields;
    watch_ = load_watch_settings(settings_file);
    snapshot_.watched_unit = QString::fromStdString(watch_.watch.unit);
    snapshot_.check_count = static_cast<int>(watch_.watch.checks.size());
    const restart_settings_read restart = load_restart_settings(settings_file);
    rules_ = restart.rules;
    rules_.grace_seconds = watch_.watch.grace_seconds;
    maintenance_ = restart.windows;
    // The SSH library is loaded and initialised once, by the first connection of any guard.
    const QString path = log_path();
    if (!path.isEmpty()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        log_ = std::make_unique<cycle_log>(path.toStdString());
    }
    log("vorn-guard " VORN_VERSION " started, settings in " + settings_file.toStdString());
    if (!watch_.notice.isEmpty()) log(watch_.notice.toStdString());
    log_own_commands_refusal();
    const date_time at_start = now();
    if (const date_time reachable = mute_within_reach(loaded_.choices.mute_until, at_start);
        reachable != loaded_.choices.mute_until) {
        // No menu choice lasts that long: the file was edited by hand, or its clock was off.
        log("the settings file holds alerts back until " +
            format_date_time(loaded_.choices.mute_until) + ", longer than the longest mute (" +
            std::to_string(mute_choices_hours.back()) + " hours); cut to " +
            format_date_time(reachable));
        const guard_choices before = loaded_.choices;
        loaded_.choices.mute_until = reachable;
        keep_guard_choices(before);
    }
    if (alert_mute{loaded_.choices.mute_until}.held_back(at_start)) {
        log("alerts held back until " + format_date_time(loaded_.choices.mute_until));
    }
    watch_mute_end();
    join_history(this, mailbox_, [this](const std::string& line) { log(line); });
    if (const QString refused = log_ ? log_refusal_notice(path, log_->refused()) : QString();
        !refused.isEmpty()) {
        // The log cannot say it of itself: the operator hears it on stderr and in the notices.
        std::fputs(("vorn-guard: " + refused + u'\n').toLocal8Bit().constData(), stderr);
        if (!loaded_.notice.isEmpty()) loaded_.notice += u'\n';
        loaded_.notice += refused;
    }
    if (!restart.notice.isEmpty()) {
        if (!loaded_.notice.isEmpty()) loaded_.notice += u'\n';
        loaded_.notice += restart.notice;
    }
    // Said once, where the operator can find it again, without a box in the way at start.
    if (!loaded_.notice.isEmpty()) log(loaded_.notice.toStdString());
    show_maintenance();
    if (snapshot_.maintenance_until != 0)
        log("in maintenance until " + format_date_time(snapshot_.maintenance_until));
    snapshot_.notices = loaded_.notice;
    snapshot_.mute_until = loaded_.choices.mute_until;
    snapshot_.resume = loaded_.choices.resume;
    snapshot_.password_for_sudo = loaded_.choices.password_for_sudo;
    alerts_ = std::make_unique<alert_dispatcher>(
        settings_file, [this](const std::string& line) { log(line); }, this);
    connect(alerts_.get(), &alert_dispatcher::channels_changed, this,
            [this](const QStringList& newly_failing) {
                snapshot_.channels_failing = alerts_->any_channel_failing();
                emit changed();
                if (!newly_failing.isEmpty()) emit channels_failing(newly_failing);
            });
}

guard_object::~guard_object() {
    leave_history(this);
    mailbox_->close();
    countdown_.stop();
    // A guard destroyed without being shut down still keeps what was typed.
    shut_down();
}

QString guard_object::log_path() const {
    // Without a place for conf.ini there is no log either, rather than one in whatever
    // directory the program was started from.
    return log_path_for(snapshot_.settings_file);
}

alert_dispatcher& guard_object::alerts() { return *alerts_; }

void guard_object::log(const std::string& text) {
    // A log that cannot be written is no reason to hold up anything else.
    if (log_) log_->append(now(), text);
    if (echo_) echo_(text);
}

void guard_object::add_notice(const QString& text) {
    if (!loaded_.notice.isEmpty()) loaded_.notice += u'\n';
    loaded_.notice += text;
    log(text.toStdString());
    snapshot_.notices = loaded_.notice;
    emit changed();
}

void guard_object::set_fields(const settings_fields& fields) { snapshot_.fields = fields; }

void guard_object::begin_keyring_wait() { ++keyring_waits_; }

void guard_object::end_keyring_wait() {
    if (--keyring_waits_ == 0) emit keyring_wait_over();
}

void guard_object::load_secrets() {
    if (secrets_loaded_) return;
    secrets_loaded_ = true;
    const QString shown_before = loaded_.fields.password;  // a clear one from an old file, or none
    const QString notice_before = loaded_.notice;
    begin_keyring_wait();
    load_stored_password(snapshot_.settings_file, loaded_);
    if (loaded_.fields.password.isEmpty()) take_outside_secret();
    // The channels' secrets come from the same keyring, at the same time.
    alerts_->start_up();
    snapshot_.channels_failing = alerts_->any_channel_failing();
    // What the operator typed meanwhile stays; it counts as an edit when the guard ends.
    if (snapshot_.fields.password == shown_before) {
        snapshot_.fields.password = loaded_.fields.password;
    }
    if (loaded_.notice != notice_before) {
        log(loaded_.notice.mid(notice_before.size()).trimmed().toStdString());
        snapshot_.notices = loaded_.notice;
    }
    emit changed();
    end_keyring_wait();
}

QString guard_object::shut_down() {
    if (shut_down_) return QString();
    shut_down_ = true;
    // Whatever a cycle or a test hands over from now on finds nobody: the keyring's wait below
    // handles events, and a result must not be taken up by a guard that is ending.
    mailbox_->close();
    // Never save before the keyring was asked: an empty field would remove the stored password.
    load_secrets();
    begin_keyring_wait();
    const save_outcome saved = save_settings(snapshot_.settings_file, loaded_, snapshot_.fields);
    end_keyring_wait();
    if (!saved.notice.isEmpty()) log(saved.notice.toStdString());
    if (!saved.problem.isEmpty()) log(saved.problem.toStdString());
    log(remote_ ? "window closed; the guard goes on where it runs" : "vorn-guard exited");
    countdown_.stop();
    reminder_.stop();
    return saved.problem;
}

void guard_object::take_outside_secret() {
    // Neither the keyring nor the file had it: where no desktop runs, a systemd credential or a
    // password file of the user's own may. Taken as if loaded, so it is never written anywhere.
    const outside_secret found = secret_from_outside(snapshot_.settings_file, loaded_.password_file,
                                                     qEnvironmentVariable("CREDENTIALS_DIRECTORY"));
    if (!found.password.isEmpty()) {
        loaded_.fields.password = found.password;
        secret_problem_.clear();
        log("password taken from " + found.source.toStdString());
        return;
    }
    secret_problem_ = found.problem;
    if (!secret_problem_.isEmpty()) log("password not taken: " + secret_problem_.toStdString());
}

void guard_object::end_unsaved() {
    if (shut_down_) return;
    shut_down_ = true;
    mailbox_->close();
    countdown_.stop();
    reminder_.stop();
    mute_end_.stop();
    slot_wait_.stop();
    log("vorn-guard exited");
}

void guard_object::log_own_commands_refusal() {
    const watch_settings& w = watch_.watch;
    const bool own = !w.restart_command.empty() ||
                     std::any_of(w.checks.begin(), w.checks.end(),
                                 [](const check& c) { return c.kind == check_kind::command; });
    if (own && !watch_.own_commands_refusal.empty()) log(watch_.own_commands_refusal);
}

void guard_object::ask_server(const std::string& command,
                              std::function<void(const server_answer&)> on_answer) {
    load_secrets();
    run_in_background<server_answer>(
        task_kind::connection_test,
        [where = endpoint_from_fields(snapshot_.fields), seams = guard_seams(), command] {
            server_answer answer;
            ssh::open_result opened = seams.open(where);
            if (!opened.opened) {
                answer.reason = failure_reason(opened.why, opened.detail);
                return answer;
            }
            const ssh::command_result r = run_remote_command(*opened.opened, command);
            if (r.why != ssh::failure::none) {
                answer.reason = failure_reason(r.why, r.detail);
                return answer;
            }
            answer.ran = true;
            answer.out = r.out;
            answer.exit_status = r.exit_status;
            answer.error_line = r.error_line;
            return answer;
        },
        mailbox_, std::move(on_answer));
}

QString guard_object::save_watch(const watch_settings& now) {
    const QString problem = save_watch_settings(snapshot_.settings_file, now);
    if (!problem.isEmpty()) {
        log("what the guard watches was not saved: " + problem.toStdString());
        return problem;
    }
    if (remote_) send_remote(command_for(guard_command::kind::reload, snapshot_.settings_file));
    watch_.watch = now;
    watch_.notice.clear();
    rules_.grace_seconds = now.grace_seconds;
    watch_.own_commands_refusal = own_commands_refusal(snapshot_.settings_file);
    snapshot_.watched_unit = QString::fromStdString(now.unit);
    snapshot_.check_count = static_cast<int>(now.checks.size());
    if (snapshot_.service_choice == 0 && !now.unit.empty())
        snapshot_.service_name = snapshot_.watched_unit;
    log("the guard watches " +
        (now.unit.empty() ? std::string("the chosen service") : "unit " + now.unit) + " with " +
        std::to_string(now.checks.size()) + " checks, restart " +
        (now.restart_command.empty() ? std::string("by sudo systemctl restart")
                                     : "by the own command") +
        ", grace " + std::to_string(now.grace_seconds) + " s");
    log_own_commands_refusal();
    emit changed();
    return problem;
}

void guard_object::set_counting(bool on) {
    snapshot_.counting = on;
    if (on) {
        countdown_.start();
    } else {
        countdown_.stop();
    }
}

void guard_object::arm(std::int32_t choice, std::int32_t minutes) {
    const service_option* chosen = service_by_choice(choice);
    // A unit of the guard's own needs no preset.
    if ((chosen == nullptr && watch_.watch.unit.empty()) || minutes < 1) return;
    if (remote_) {
        guard_command start = command_for(guard_command::kind::start, snapshot_.settings_file);
        start.fields = snapshot_.fields;
        start.choice = chosen != nullptr ? chosen->choice : 0;
        start.number = minutes;
        send_remote(std::move(start));
        return;
    }
    load_secrets();
    snapshot_.service_choice = chosen != nullptr ? chosen->choice : 0;
    snapshot_.service_name = chosen != nullptr && watch_.watch.unit.empty()
                                 ? QString::fromUtf8(chosen->display_name)
                                 : QString::fromStdString(watch_.watch.unit);
    snapshot_.interval_minutes = minutes;
    snapshot_.next_check = next_check_after(now(), minutes);
    snapshot_.paused = false;
    snapshot_.not_started.clear();
    // The first outcome after Start is judged on its own, and refused logins count anew.
    snapshot_.last_success.reset();
    memory_ = outcome_memory{};
    operator_start(restarts_);
    restart_due_ = false;
    failure_.reset();
    reminder_.stop();
    refused_logins_ = 0;
    log("guard armed: " + snapshot_.service_name.toStdString() + " every " + minutes_text(minutes) +
        ", next check " + format_date_time(snapshot_.next_check));
    if (loaded_.choices.resume) {
        // The next start resumes with this Start, whatever happens to the process meanwhile.
        const guard_choices before = loaded_.choices;
        loaded_.choices.armed_service = snapshot_.service_choice;
        loaded_.choices.armed_minutes = snapshot_.interval_minutes;
        keep_guard_choices(before);
    }
    snapshot_.status_line = QStringLiteral("等待执行中...");
    set_counting(true);
    refresh_countdown();
    emit changed();
}

void guard_object::choose_service(std::int32_t choice) {
    const service_option* chosen = service_by_choice(choice);
    if (chosen == nullptr) return;
    snapshot_.service_choice = chosen->choice;
    snapshot_.service_name = QString::fromUtf8(chosen->display_name);
    emit changed();
}

void guard_object::resume_guard() {
    if (std::exchange(resume_tried_, true)) return;
    // The process that runs the guard resumes it itself.
    if (remote_) return;
    const guard_choices& kept = loaded_.choices;
    if (!kept.resume || kept.armed_minutes == 0) return;
    if (service_by_choice(kept.armed_service) == nullptr && watch_.watch.unit.empty()) return;
    load_secrets();
    // Nobody may be there at start: the log says why nothing runs.
    if (!connection_fields_filled(snapshot_.fields)) {
        snapshot_.not_started = snapshot_.fields.password.isEmpty() && !secret_problem_.isEmpty()
                                    ? QStringLiteral("未启动：没有可用的密码。") + secret_problem_
                                    : QStringLiteral("未启动：连接信息不完整");
        log("guard not resumed: " +
            (snapshot_.fields.password.isEmpty() && !secret_problem_.isEmpty()
                 ? "no password: " + secret_problem_.toStdString()
                 : std::string("the connection details are incomplete")));
        emit changed();
        return;
    }
    log("resuming the guard as last started");
    arm(kept.armed_service, kept.armed_minutes);
}

void guard_object::spread_first_check(date_time at) {
    if (snapshot_.busy || snapshot_.next_check == 0) return;
    snapshot_.next_check = at;
    log("first check " + format_date_time(at) +
        ", spread over the interval with the guards "
        "started together");
    refresh_countdown();
    emit changed();
}

void guard_object::refresh_countdown() {
    // A window begins or ends on its own (a weekly one, or the end of a one-off): views follow.
    if (const date_time before = snapshot_.maintenance_until;
        (before != 0 && now() >= before) || !maintenance_.weekly.empty()) {
        show_maintenance();
        if (snapshot_.maintenance_until != before) {
            log(snapshot_.maintenance_until == 0
                    ? std::string("maintenance ended")
                    : "in maintenance until " + format_date_time(snapshot_.maintenance_until));
            emit changed();
        }
    }
    // Both times are whole seconds, so the difference is already truncated; 64 bits keep an
    // unset or far-off next check from overflowing.
    const std::int64_t total = snapshot_.next_check - now();
    if (total > 0) {
        snapshot_.status_line = text_of(countdown_text(total));
        emit countdown_moved();
        return;
    }
    if (remote_) {
        // The check is due where the guard runs; its snapshot says when it starts and ends.
        snapshot_.status_line =
            QStringLiteral("正在查询") + snapshot_.service_name + QStringLiteral("状态...");
        emit countdown_moved();
        return;
    }
    fall_due();
}

void guard_object::fall_due() {
    set_counting(false);
    snapshot_.status_line =
        QStringLiteral("正在查询") + snapshot_.service_name + QStringLiteral("状态...");
    if (snapshot_.busy) {
        emit changed();
        return;
    }
    start_cycle();
}

bool guard_object::check_now() {
    if (!snapshot_.can_check_now()) return false;
    if (remote_) {
        send_remote(command_for(guard_command::kind::check_now, snapshot_.settings_file));
        return true;
    }
    log("check requested now");
    if (restarts_.stopped) log("restarts start again: the operator asked for a check");
    operator_check_now(restarts_);
    snapshot_.restarts_stopped = restarts_.stopped;
    fall_due();
    return true;
}

void guard_object::start_cycle() {
    // A view never runs a cycle of a guard another process runs.
    if (remote_) return;
    load_secrets();
    snapshot_.busy = true;
    cycle_started_ = std::chrono::steady_clock::now();
    emit changed();
    // The fields as they stand when the check falls due.
    cycle_request request{endpoint_from_fields(snapshot_.fields), snapshot_.service_choice};
    request.password_is_sudo_password = loaded_.choices.password_for_sudo;
    const watch_settings& w = watch_.watch;
    request.unit = w.unit;
    request.restart_command = w.restart_command;
    request.grace_seconds = w.grace_seconds;
    request.checks = w.checks;
    request.own_commands_refusal = watch_.own_commands_refusal;
    if (request.watches()) {
        // Checks alone, unless the restart rules asked for the restart (or the operator did).
        request.restart_allowed = restart_due_ || restarts_.operator_pending;
    } else {
        restarts_.restarts_every_cycle = true;
        // A guard without checks keeps its pace: its interval is the wait between its restarts,
        // and only the budget (and maintenance) holds one back.
        restart_memory paced = restarts_;
        paced.next_restart_at = 0;
        request.restart_allowed =
            plan_routine_cycle(paced, now(), rules_, maintenance_) == routine_plan::restart;
    }
    request.restart_regardless = restarts_.operator_pending;
    restart_due_ = false;
    // The server this cycle reached, as the alert will name it, whatever is typed meanwhile.
    cycle_host_ = snapshot_.fields.ip;
    // What the log says of this cycle; the password stays with the worker alone.
    cycle_request described = request;
    described.where.password.clear();
    waited_long_ = false;
    const bool at_once = run_cycle_in_background(
        std::move(request), cycle_guard_seams(), mailbox_,
        [this, described](const cycle_result& result) { finish_cycle(described, result); },
        [this] { cycle_began(); });
    if (!at_once) {
        queued_at_ = std::chrono::steady_clock::now();
        slot_wait_.start();
    }
}

void guard_object::slot_wait_long() {
    if (!snapshot_.busy) return;
    waited_long_ = true;
    const int limit = cycle_slots();
    // Short enough for the window's status line; the log says why.
    snapshot_.status_line = QStringLiteral("排队中，稍后自动开始检查");
    log("the check waits for its turn: " + std::to_string(limit) +
        " checks of other guards run at once");
    emit changed();
}

void guard_object::cycle_began() {
    slot_wait_.stop();
    if (!std::exchange(waited_long_, false)) return;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - queued_at_);
    log("the check starts after waiting " + std::to_string(waited.count()) + " s for its turn");
    snapshot_.status_line =
        QStringLiteral("正在查询") + snapshot_.service_name + QStringLiteral("状态...");
    emit changed();
}

void guard_object::drain() {
    for (const std::function<void()>& deliver : mailbox_->take_all()) deliver();
}

void guard_object::finish_cycle(const cycle_request& described, const cycle_result& result) {
    // Taken first: a check due at once below starts the next cycle's clock.
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cycle_started_).count();
    slot_wait_.stop();
    waited_long_ = false;
    // Refused logins in a row stop the guard before the server's ban does.
    refused_logins_ = refused_logins_after(refused_logins_, result);
    const bool paused = refused_logins_ >= refused_logins_before_pause;
    if (result.end != cycle_end::no_service) {
        log(describe_cycle(described, result, paused));
        for (const std::string& line : describe_evidence(described, result)) log(line);
    }
    if (result.end == cycle_end::no_service) {
        // Nothing was guarded: back to idle rather than leaving the guard locked.
        snapshot_.next_check = 0;
        snapshot_.status_line = QStringLiteral("待运行");
        snapshot_.busy = false;
        emit changed();
        return;
    }
    if (paused) {
        // Back to idle until Start: another refused login could get the address banned.
        snapshot_.next_check = 0;
        set_counting(false);
        snapshot_.status_line = QStringLiteral("待运行");
    } else {
        // Every ending reschedules from its end, so one dropped connection never stops the
        // guard for good.
        snapshot_.next_check = next_check_after(result.ended, snapshot_.interval_minutes);
    }
    snapshot_.paused = paused;
    snapshot_.outcome_line =
        text_of(format_clock(result.ended) + ' ' + outcome_label_text(result, paused));
    snapshot_.history.prepend(
        text_of(format_date_time(result.ended) + ' ' + outcome_text(result, paused) +
                (result.reason.empty() ? std::string() : " — " + operator_reason(result))));
    while (snapshot_.history.size() > history_length) snapshot_.history.removeLast();
    // Queued for the process's one writer; trouble with the file reaches the log through
    // join_history, and the cycle goes on regardless.
    record_in_history(
        history_record_of(snapshot_.settings_file, snapshot_.service_name, result, paused));
    snapshot_.last_success = cycle_succeeded(result);
    const std::optional<decision> decided = judge(described, result);
    // The restart rules speak for a service whose state the cycle learnt; the outcome alone
    // speaks for a cycle that never got that far (no login, no answer, a warning). A failure the
    // rules alarmed lasts, with its reminders, until the service is well again.
    if (!decided) {
        decide_and_alert(cycle_succeeded(result), result, paused);
    } else if (!failure_from_rules_ || cycle_succeeded(result)) {
        decide_and_alert(true, result, paused);
    }
    if (decided && !paused) follow(*decided, result);
    snapshot_.restarts_stopped = restarts_.stopped;
    snapshot_.busy = false;
    if (!paused) {
        set_counting(true);
        // A check due at once (the restart the rules asked for) starts from here.
        refresh_countdown();
    }
    emit cycle_finished(result, took);
    emit changed();
}

std::optional<decision> guard_object::judge(const cycle_request& described,
                                            const cycle_result& result) {
    const bool with_checks = described.watches();
    restarts_.restarts_every_cycle = !with_checks;
    const date_time t = result.ended;
    std::string report = format_clock(t) + ' ' + outcome_text(result);
    if (!cycle_succeeded(result) && !result.reason.empty())
        report += " — " + operator_reason(result);
    switch (result.end) {
        case cycle_end::healthy:
            return decide_after_check(restarts_, service_health::healthy, t, rules_, maintenance_);
        case cycle_end::check_failed:
            return decide_after_check(restarts_, service_health::failed, t, rules_, maintenance_);
        case cycle_end::restarted:
        case cycle_end::not_running_after_restart:
        case cycle_end::restart_failed:
            if (!with_checks)
                return after_routine_cycle(restarts_, result.end, report, t, rules_, maintenance_);
            // The look after the grace time is the restart's outcome.
            after_restart(restarts_, report, t, rules_);
            return decide_after_check(restarts_,
                                      result.end == cycle_end::restarted ? service_health::healthy
                                                                         : service_health::failed,
                                      t, rules_, maintenance_);
        case cycle_end::connection_failed:
        case cycle_end::poll_timed_out:
        case cycle_end::no_answer:
        case cycle_end::no_service:
        case cycle_end::check_warning:
            break;
    }
    // The operator's restart never reached the service; pressing again asks again.
    restarts_.operator_pending = false;
    return std::nullopt;
}

void guard_object::follow(const decision& d, const cycle_result& result) {
    for (const std::string& note : d.notes) log(note);
    switch (d.step) {
        case next_step::check_on_schedule:
            break;
        case next_step::check_at:
            snapshot_.next_check = d.at;
            break;
        case next_step::restart_now:
            restart_due_ = true;
            snapshot_.next_check = d.at;
            break;
    }
    show_maintenance();
    // What is still wrong when the maintenance ends is looked at then, not a cycle later.
    if (snapshot_.maintenance_until != 0 && restarts_.last_failed == true)
        snapshot_.next_check = std::min(snapshot_.next_check, snapshot_.maintenance_until);
    if (!d.outcome.empty()) {
        snapshot_.outcome_line = text_of(format_clock(result.ended) + ' ' + d.outcome);
        snapshot_.history.front() += text_of("，" + d.outcome);
    }
    if (d.step != next_step::check_on_schedule)
        log("next check " + format_date_time(snapshot_.next_check) +
            (d.step == next_step::restart_now ? " with a restart" : ""));
    for (const restart_alert& a : d.alerts) send_restart_alert(a, result);
}

void guard_object::send_restart_alert(const restart_alert& a, const cycle_result& result) {
    guard_alert about{alert_kind::failure, result, false, cycle_host_, snapshot_.service_name};
    switch (a.kind) {
        case restart_alert_kind::recovered:
            about.kind = alert_kind::recovery;
            break;
        case restart_alert_kind::reminder:
            about.kind = alert_kind::reminder;
            break;
        case restart_alert_kind::failure:
        case restart_alert_kind::escalated:
        case restart_alert_kind::flapping:
            break;
    }
    // A failed restart and a recovery read as the outcome's own alerts do; what only the rules
    // know (restarts stopped, flapping) is said first.
    if (a.kind == restart_alert_kind::escalated || a.kind == restart_alert_kind::reminder ||
        a.kind == restart_alert_kind::flapping) {
        about.headline = QString::fromStdString(restart_alert_title(a.kind));
    }
    if (!a.evidence.empty()) about.details << QStringLiteral("最近的重启：");
    for (const counted_restart& r : a.evidence) {
        about.details << text_of(format_date_time(r.at) +
                                 (r.by_operator ? " 操作员重启：" : " 重启：") + r.report +
                                 (r.look_failed ? "；之后检查仍失败" : ""));
    }
    if (a.kind == restart_alert_kind::escalated || a.kind == restart_alert_kind::reminder) {
        about.details << QStringLiteral(
            "守护已停止重启，仍按间隔检查；服务恢复并保持正常后会自动重新启用重启，"
            "也可在窗口中点击立即检查或开始来立即重新启用。");
    }
    if (severity_of(a.kind) == alert_severity::alarm && a.kind != restart_alert_kind::flapping) {
        // A lasting failure: reminded at the hours set with the channels while the guard still
        // restarts; once restarts stopped, at the rules' own pace.
        const alert_rules rules{alerts_->settings().reminder_hours, 0};
        decide_alert(memory_, false, now(), rules);
        failure_ = about;
        failure_->kind = alert_kind::failure;
        failure_from_rules_ = true;
        if (rules.reminder_hours > 0 && !reminder_.isActive()) reminder_.start();
    }
    send_alert(about);
}

void guard_object::show_maintenance() {
    const std::optional<date_time> until = maintenance_end(maintenance_, now());
    snapshot_.maintenance_until = until.value_or(0);
}

void guard_object::decide_and_alert(bool success, const cycle_result& result, bool paused) {
    const alert_rules rules{alerts_->settings().reminder_hours, 0};
    std::optional<alert_kind> kind = decide_alert(memory_, success, now(), rules);
    // A paused guard always says so: nobody else will notice that checks stopped.
    if (paused && !kind) kind = alert_kind::failure;
    // Once the guard sees the service again the restart rules speak for it: a recovery of the
    // connection alone is said only when the service is well, and a recovery from a failure the
    // rules alarmed is theirs.
    if (kind == alert_kind::recovery && (!cycle_succeeded(result) || failure_from_rules_))
        kind.reset();
    if (success) failure_from_rules_ = false;
    guard_alert about{kind.value_or(alert_kind::failure), result, paused, cycle_host_,
                      snapshot_.service_name};
    if (success) {
        failure_.reset();
        reminder_.stop();
    } else {
        failure_ = about;
        if (rules.reminder_hours > 0 && !reminder_.isActive()) reminder_.start();
    }
    if (kind) send_alert(about);
}

void guard_object::send_alert(const guard_alert& about) {
    // Mute is applied here once, for the desktop and the channels alike.
    if (alert_mute{loaded_.choices.mute_until}.held_back(now())) {
        log("alert held back, alerts are muted until " +
            format_date_time(loaded_.choices.mute_until));
        return;
    }
    if (const std::optional<date_time> until = maintenance_end(maintenance_, now())) {
        log("alert held back, in maintenance until " + format_date_time(*until));
        return;
    }
    const cycle_result& result = about.result;
    alert_facts facts{about.server.toStdString(), about.service.toStdString(),
                      outcome_text(result, about.paused), format_date_time(result.ended),
                      operator_reason(result)};
    // A recovery needs no evidence of the failure it ends.
    if (about.kind != alert_kind::recovery) {
        facts.status_lines = result.latest_evidence().status_lines;
        facts.journal_lines = result.latest_evidence().journal_lines;
    }
    facts.headline = about.headline.toStdString();
    for (const QString& line : about.details) facts.details.push_back(line.toStdString());
    alerts_->send(about.kind, facts, snapshot_.fields.password.toStdString());
    emit alert_due(about);
}

void guard_object::check_reminder() {
    // With restarts stopped the restart rules remind, at their pace.
    if (restarts_.stopped) return;
    if (!failure_ || memory_.last_success != false) {
        reminder_.stop();
        return;
    }
    const alert_rules rules{alerts_->settings().reminder_hours, 0};
    const std::optional<alert_kind> kind = decide_alert(memory_, false, now(), rules);
    if (!kind) return;
    guard_alert about = *failure_;
    about.kind = *kind;
    send_alert(about);
}

bool guard_object::restart_now() {
    if (!snapshot_.can_check_now()) return false;
    if (remote_) {
        send_remote(command_for(guard_command::kind::restart_now, snapshot_.settings_file));
        return true;
    }
    const decision d = operator_restart(restarts_, now());
    log("restart requested now by the operator");
    for (const std::string& note : d.notes) log(note);
    restart_due_ = true;
    fall_due();
    return true;
}

QString guard_object::maintain_for(int minutes) {
    if (remote_) {
        guard_command maintain =
            command_for(guard_command::kind::maintain, snapshot_.settings_file);
        maintain.number = minutes;
        send_remote(std::move(maintain));
        return QString();
    }
    const date_time t = now();
    maintenance_windows next = maintenance_;
    // One one-off window at a time: the newest choice replaces the last.
    next.once.clear();
    if (minutes > 0) next.once.push_back({0, t + std::int64_t{minutes} * 60});
    const QString problem = save_maintenance(snapshot_.settings_file, next);
    if (!problem.isEmpty()) {
        log("maintenance not kept in the settings file: " + problem.toStdString());
        return problem;
    }
    maintenance_ = std::move(next);
    const date_time before = snapshot_.maintenance_until;
    show_maintenance();
    log(minutes > 0 ? "maintenance for " + std::to_string(minutes) + " min, until " +
                          format_date_time(snapshot_.maintenance_until)
                    : std::string("maintenance ended by the operator") +
                          (snapshot_.maintenance_until != 0
                               ? ", a weekly window lasts until " +
                                     format_date_time(snapshot_.maintenance_until)
                               : std::string()));
    // A service still down when the maintenance ends is looked at at once.
    if (before != 0 && snapshot_.maintenance_until == 0 && restarts_.last_failed == true &&
        snapshot_.next_check != 0 && !snapshot_.busy) {
        snapshot_.next_check = std::min(snapshot_.next_check, t);
        if (snapshot_.counting) refresh_countdown();
    }
    emit changed();
    return problem;
}

QString guard_object::save_weekly_maintenance(const std::vector<weekly_window>& weekly) {
    maintenance_windows next = maintenance_;
    next.weekly = weekly;
    const QString problem = save_maintenance(snapshot_.settings_file, next);
    if (!problem.isEmpty()) {
        log("maintenance windows not saved: " + problem.toStdString());
        return problem;
    }
    if (remote_) send_remote(command_for(guard_command::kind::reload, snapshot_.settings_file));
    maintenance_ = std::move(next);
    show_maintenance();
    log("weekly maintenance: " + (write_maintenance({{}, weekly}).empty()
                                      ? std::string("none")
                                      : write_maintenance({{}, weekly}).front().second));
    emit changed();
    return problem;
}

QString guard_object::save_rules(const restart_rules& rules) {
    const QString problem = save_restart_rules(snapshot_.settings_file, rules);
    if (!problem.isEmpty()) {
        log("restart rules not saved: " + problem.toStdString());
        return problem;
    }
    if (remote_) send_remote(command_for(guard_command::kind::reload, snapshot_.settings_file));
    rules_ = rules;
    rules_.grace_seconds = watch_.watch.grace_seconds;
    std::string said;
    for (const auto& [key, value] : write_restart_rules(rules_)) said += ' ' + key + '=' + value;
    log("restart rules:" + said);
    emit changed();
    return problem;
}

bool guard_object::postpone(std::int64_t seconds) {
    // Never armed: there is no check to move.
    if (snapshot_.next_check == 0) return false;
    if (remote_) {
        guard_command later = command_for(guard_command::kind::postpone, snapshot_.settings_file);
        later.number = seconds;
        send_remote(std::move(later));
        return true;
    }
    snapshot_.next_check += seconds;
    log(std::string("postponed by ") + (seconds == 3600 ? "1 hour" : "1 day") + ", next check " +
        format_date_time(snapshot_.next_check));
    refresh_countdown();
    emit changed();
    return true;
}

void guard_object::stop_countdown() {
    set_counting(false);
    if (remote_)
        send_remote(command_for(guard_command::kind::stop_countdown, snapshot_.settings_file));
    emit changed();
}

bool guard_object::test_connection() {
    if (snapshot_.testing_connection || snapshot_.busy) return false;
    load_secrets();
    ssh::endpoint where = endpoint_from_fields(snapshot_.fields);
    const std::string described = where.user + "@" + where.host + ":" + std::to_string(where.port);
    snapshot_.testing_connection = true;
    emit changed();
    // Up to the open's bound of waiting, on a thread of its own, so the other guards go on.
    test_connection_in_background(std::move(where), guard_seams(), mailbox_,
                                  [this, described](const connection_answer& answer) {
                                      snapshot_.testing_connection = false;
                                      // A guard ended meanwhile says nothing more.
                                      if (shut_down_) return;
                                      // Why it failed, as a cycle's reason says it; of a login that
                                      // worked, its notice.
                                      const std::string& said =
                                          answer.opened ? answer.notice : answer.reason;
                                      if (!said.empty())
                                          log("connection test " + described + ": " + said);
                                      emit changed();
                                      emit connection_tested(answer.opened);
                                  });
    return true;
}

void guard_object::mute_until(date_time until) {
    if (remote_) {
        guard_command mute = command_for(guard_command::kind::mute, snapshot_.settings_file);
        mute.number = until;
        send_remote(std::move(mute));
        return;
    }
    const guard_choices before = loaded_.choices;
    loaded_.choices.mute_until = until;
    snapshot_.mute_until = until;
    log(until == 0 ? std::string("alerts let through again")
                   : "alerts held back until " + format_date_time(until));
    keep_guard_choices(before);
    watch_mute_end();
    emit changed();
}

void guard_object::set_resume(bool on) {
    if (remote_) {
        guard_command resume = command_for(guard_command::kind::resume, snapshot_.settings_file);
        resume.on = on;
        send_remote(std::move(resume));
        return;
    }
    const guard_choices before = loaded_.choices;
    loaded_.choices.resume = on;
    const bool armed = on && snapshot_.next_check != 0 &&
                       (snapshot_.service_choice != 0 || !snapshot_.watched_unit.isEmpty());
    loaded_.choices.armed_service = armed ? snapshot_.service_choice : 0;
    loaded_.choices.armed_minutes = armed ? snapshot_.interval_minutes : 0;
    snapshot_.resume = on;
    log(on ? "resume at start: on" : "resume at start: off");
    keep_guard_choices(before);
    emit changed();
}

void guard_object::set_password_for_sudo(bool on) {
    if (remote_) {
        guard_command sudo =
            command_for(guard_command::kind::sudo_password, snapshot_.settings_file);
        sudo.on = on;
        send_remote(std::move(sudo));
        return;
    }
    if (on == loaded_.choices.password_for_sudo) return;
    const guard_choices before = loaded_.choices;
    loaded_.choices.password_for_sudo = on;
    snapshot_.password_for_sudo = on;
    log(on ? "the typed password is also the sudo password: on (sent to sudo after key logins too)"
           : "the typed password is also the sudo password: off (sent to sudo only after a "
             "password login)");
    keep_guard_choices(before);
    emit changed();
}

QString guard_object::save_alert_settings(const alert_settings& now_set) {
    load_secrets();  // the channels' secrets are read with the password
    begin_keyring_wait();
    const QString problem = alerts_->save(now_set);
    end_keyring_wait();
    if (problem.isEmpty() && remote_)
        send_remote(command_for(guard_command::kind::reload, snapshot_.settings_file));
    if (problem.isEmpty() && failure_ && now_set.reminder_hours > 0 && !reminder_.isActive()) {
        reminder_.start();
    }
    return problem;
}

void guard_object::keep_guard_choices(const guard_choices& before) {
    const QString problem =
        save_guard_choices(snapshot_.settings_file, loaded_, before, loaded_.choices);
    if (!problem.isEmpty()) log("not kept in the settings file: " + problem.toStdString());
}

void guard_object::watch_mute_end() {
    mute_end_.stop();
    const date_time left = loaded_.choices.mute_until - now();
    if (loaded_.choices.mute_until == 0 || left <= 0) return;
    // A timer's reach is about 24 days; a longer mute is looked at again then.
    constexpr date_time longest = 24LL * 24 * 3600;
    mute_end_.start(static_cast<int>(std::min(left, longest) * 1000 + 500));
}

void guard_object::run_remotely(std::function<void(const guard_command&)> send) {
    remote_ = std::move(send);
    remote_gone_.clear();
    // Whatever counted down here is the other process's to count now.
    set_counting(false);
    reminder_.stop();
}

void guard_object::send_remote(guard_command command) {
    if (!remote_gone_.isEmpty()) {
        // Nothing is done in its place: the operator reads why, and what to do.
        snapshot_.status_line = remote_gone_;
        emit changed();
        return;
    }
    remote_(command);
}

void guard_object::take_remote_snapshot(const guard_snapshot& there) {
    if (!remote_ || shut_down_) return;
    guard_snapshot next = there;
    // The file is the same one; what is typed is this view's until a Start sends it.
    next.settings_file = snapshot_.settings_file;
    next.default_file = snapshot_.default_file;
    next.fields = snapshot_.fields;
    next.testing_connection = snapshot_.testing_connection;
    // The view's own notices (a keyring that did not answer here) stay beside the guard's.
    if (!loaded_.notice.isEmpty() && !next.notices.contains(loaded_.notice))
        next.notices =
            next.notices.isEmpty() ? loaded_.notice : next.notices + u'\n' + loaded_.notice;
    snapshot_ = std::move(next);
    // The countdown is shown from here; the check itself is the other process's.
    const bool counting = snapshot_.counting;
    set_counting(counting);
    emit changed();
}

void guard_object::remote_gone(const QString& why) {
    if (!remote_ || !remote_gone_.isEmpty()) return;
    remote_gone_ = why;
    set_counting(false);
    snapshot_.busy = false;
    snapshot_.counting = false;
    snapshot_.status_line = why;
    add_notice(why);
}

}  // namespace vorn
