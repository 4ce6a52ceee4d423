#include "app/main_window.h"

#include "app/alert_dispatcher.h"
#include "app/cycle_runner.h"
#include "app/desktop_text.h"
#include "app/platform.h"
#include "app/postpone.h"
#include "app/settings.h"
#include "app/whole_number.h"
#include "guard/cycle_log.h"
#include "guard/schedule.h"
#include "guard/service_catalogue.h"
#include "ui_main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

static void init_resources() { Q_INIT_RESOURCE(resources); }

namespace vorn {
namespace {

std::string minutes_text(std::int32_t minutes) { return std::to_string(minutes) + " min"; }

// Whether every field a login needs holds something: only a field without any character is
// missing, blanks count as typed.
bool connection_fields_filled(const window_controls& c) {
    const std::initializer_list<const QLineEdit*> fields{c.host, c.port, c.user, c.password};
    return std::none_of(fields.begin(), fields.end(),
                        [](const QLineEdit* field) { return field->text().isEmpty(); });
}

// The login the fields describe as they stand now.
ssh::endpoint endpoint_from_fields(const window_controls& c) {
    return ssh::endpoint{c.host->text().toStdString(), whole_number_from_text(c.port->text()),
                         c.user->text().toStdString(), c.password->text().toStdString()};
}

}  // namespace

void use_compact_default_font() {
    QFont font = QApplication::font();
    // CJK captions first, then common Latin faces; whichever is installed is used.
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(8);
    QApplication::setFont(font);
}

QString guard_window_title(const QString& form_title, bool default_file, const QString& address,
                           const QString& settings_file) {
    if (default_file) return form_title;
    // A new guard without an address is named by its file. Either is shown on one line, so a
    // control character in a typed address or in a file's name is seen, not obeyed.
    const QString name = address.isEmpty() ? QFileInfo(settings_file).completeBaseName() : address;
    const QString shown_name = shown(name.toStdString());
    if (shown_name.isEmpty()) return form_title;
    return form_title + QStringLiteral(" - ") + shown_name;
}

QString outcome_label_line(const cycle_result& result) {
    return text_of(format_clock(result.ended) + ' ' + outcome_label_text(result));
}

main_window::main_window(QWidget* parent) : main_window(settings_path(), parent) {}

main_window::main_window(const QString& settings_file, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::main_window>()),
      mailbox_(std::make_shared<result_mailbox>(this)),
      settings_path_(settings_file),
      default_file_(same_settings_file(settings_file, settings_path())) {
    init_resources();
    ui_->setupUi(this);
    // The only place the form's object names are read; everything below goes by role.
    roles_ = window_controls{
        .host = ui_->编辑框1,
        .port = ui_->编辑框2,
        .user = ui_->编辑框3,
        .password = ui_->编辑框4,
        .interval = ui_->编辑框6,
        .connect = ui_->按钮1,
        .start = ui_->按钮2,
        .postpone = ui_->按钮3,
        .postpone_length = ui_->组合框1,
        .services = {ui_->单选框3, ui_->单选框4, ui_->单选框5, ui_->单选框6, ui_->单选框7},
        .status = ui_->标签6,
        .outcome = ui_->标签9,
        .version = ui_->标签10,
    };
    form_title_ = windowTitle();
    setFixedSize(472, 244);
    // Fields take text of any length; Qt's default ceiling would cut long stored values.
    for (QLineEdit* field :
         {roles_.host, roles_.port, roles_.user, roles_.password, roles_.interval}) {
        field->setMaxLength(std::numeric_limits<int>::max());
    }
    roles_.postpone_length->setCurrentIndex(-1);
    roles_.status->raise();
    roles_.version->setText(QStringLiteral("VORN 守护 v" VORN_VERSION));
    时钟1_.setObjectName(QStringLiteral("时钟1"));
    时钟1_.setParent(this);
    // The five radios choose catalogue rows 1..5, whichever frame each sits in.
    services_.setParent(this);
    services_.setObjectName(QStringLiteral("services"));
    for (int row = 1; row <= static_cast<int>(roles_.services.size()); ++row) {
        services_.addButton(roles_.services[static_cast<std::size_t>(row - 1)], row);
    }

    connect(roles_.connect, &QPushButton::clicked, this, [this] { test_connection(); });
    connect(roles_.start, &QPushButton::clicked, this, [this] { arm_guard(); });
    connect(roles_.postpone, &QPushButton::clicked, this, [this] { postpone_check(); });
    connect(roles_.postpone_length, &QComboBox::activated, this,
            [this] { choose_postpone_length(); });
    connect(&时钟1_, &QTimer::timeout, this, [this] { refresh_countdown(); });
    mute_end_.setSingleShot(true);
    connect(&mute_end_, &QTimer::timeout, this, [this] {
        watch_mute_end();
        emit guard_changed();
    });
    // A double click on the outcome line opens the log behind it.
    roles_.outcome->installEventFilter(this);
    if (!default_file_)
        connect(roles_.host, &QLineEdit::textChanged, this, [this] { refresh_title(); });
    // Its context menu opens the alert channels and the sudo password choice; nothing of the
    // window changes otherwise.
    auto* channels = new QAction(QStringLiteral("告警通道…"), roles_.outcome);
    connect(channels, &QAction::triggered, this, [this] { edit_alert_channels(); });
    roles_.outcome->addAction(channels);
    auto* sudo_password = new QAction(QStringLiteral("sudo 密码…"), roles_.outcome);
    connect(sudo_password, &QAction::triggered, this, [this] { edit_sudo_password(); });
    roles_.outcome->addAction(sudo_password);
    roles_.outcome->setContextMenuPolicy(Qt::ActionsContextMenu);

    start_up();
}

main_window::~main_window() {
    mailbox_->close();
    hold_input(false);
    时钟1_.stop();
    // A window destroyed without being closed still keeps what was typed.
    shut_down();
}

QString main_window::log_path() const {
    // Without a place for conf.ini there is no log either, rather than one in whatever
    // directory the program was started from.
    return log_path_for(settings_path_);
}

void main_window::open_log() {
    const QString path = log_path();
    if (path.isEmpty()) return;
    const QString shown = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    if (!QFileInfo(path).isFile()) {
        platform().message_box(
            this, QStringLiteral("还没有日志：尚未记录任何内容。日志文件将写在：") + shown);
        return;
    }
    // Without a registered viewer the desktop only says so on stderr, which nobody reads.
    if (!platform().open_file(path)) {
        platform().message_box(
            this, QStringLiteral("无法打开日志：没有可用的查看程序。日志文件在：") + shown);
    }
}

void main_window::refresh_title() {
    setWindowTitle(
        guard_window_title(form_title_, default_file_, roles_.host->text(), settings_path_));
}

void main_window::start_up() {
    loaded_ = load_settings_file(settings_path_);
    roles_.host->setText(loaded_.fields.ip);
    roles_.port->setText(loaded_.fields.port);
    roles_.user->setText(loaded_.fields.user);
    roles_.password->setText(loaded_.fields.password);
    roles_.interval->setText(loaded_.fields.interval);
    refresh_title();
    ssh::ssh_init();
    state_ = app_state{};
    const QString path = log_path();
    if (!path.isEmpty()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        log_ = std::make_unique<cycle_log>(path.toStdString());
    }
    log("vorn-guard " VORN_VERSION " started, settings in " + settings_path_.toStdString());
    const date_time now = platform().cycle.now();
    if (const date_time reachable = mute_within_reach(loaded_.guard.mute_until, now);
        reachable != loaded_.guard.mute_until) {
        // No menu choice lasts that long: the file was edited by hand, or its clock was off.
        log("the settings file holds alerts back until " +
            format_date_time(loaded_.guard.mute_until) + ", longer than the longest mute (" +
            std::to_string(mute_choices_hours.back()) + " hours); cut to " +
            format_date_time(reachable));
        const guard_keys before = loaded_.guard;
        loaded_.guard.mute_until = reachable;
        keep_guard_keys(before);
    }
    if (alerts_muted(now)) {
        log("alerts held back until " + format_date_time(loaded_.guard.mute_until));
    }
    watch_mute_end();
    if (const QString refused = log_ ? log_refusal_notice(path, log_->refused()) : QString();
        !refused.isEmpty()) {
        // The log cannot say it of itself: the operator hears it on stderr and in the tool tip.
        std::fputs(("vorn-guard: " + refused + u'\n').toLocal8Bit().constData(), stderr);
        if (!loaded_.notice.isEmpty()) loaded_.notice += u'\n';
        loaded_.notice += refused;
    }
    if (!loaded_.notice.isEmpty()) {
        // Said once, where the operator can find it again, without a box in the way at start.
        log(loaded_.notice.toStdString());
        roles_.version->setToolTip(shown_lines(loaded_.notice));
    }
    alerts_ = std::make_unique<alert_dispatcher>(
        settings_path_, [this](const std::string& line) { log(line); }, this);
    alerts_->held_back = [this] { return alerts_muted(platform().cycle.now()); };
}

void main_window::ensure_password_loaded() {
    if (password_loaded_) return;
    password_loaded_ = true;
    const QString shown = loaded_.fields.password;  // a clear one from an old file, or nothing
    const QString notice_before = loaded_.notice;
    // The keyring's wait handles events: a close arriving meanwhile is held back until it is over.
    const bool outer_wait = std::exchange(in_keyring_wait_, true);
    load_stored_password(settings_path_, loaded_);
    // The channels' secrets come from the same keyring, also after the first frame.
    alerts_->start_up();
    in_keyring_wait_ = outer_wait;
    // What the operator typed meanwhile stays; it counts as an edit when the window closes.
    if (roles_.password->text() == shown) roles_.password->setText(loaded_.fields.password);
    if (loaded_.notice != notice_before) {
        const QString added = loaded_.notice.mid(notice_before.size()).trimmed();
        log(added.toStdString());
        roles_.version->setToolTip(shown_lines(loaded_.notice));
    }
    if (close_deferred_ && !in_keyring_wait_) {
        close_deferred_ = false;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

void main_window::shut_down() {
    if (shut_down_) return;
    shut_down_ = true;
    // Never save before the keyring was asked: an empty field would remove the stored password.
    ensure_password_loaded();
    const settings_fields now{roles_.host->text(), roles_.port->text(), roles_.user->text(),
                              roles_.password->text(), roles_.interval->text()};
    const save_outcome saved = save_settings(settings_path_, loaded_, now);
    if (!saved.notice.isEmpty()) log(saved.notice.toStdString());
    if (!saved.problem.isEmpty()) {
        log(saved.problem.toStdString());
        if (!unattended_close_) message(saved.problem);
    }
    log("vorn-guard exited");
}

void main_window::close_unattended() {
    unattended_close_ = true;
    close();
}

void main_window::add_notice(const QString& text) {
    if (!loaded_.notice.isEmpty()) loaded_.notice += u'\n';
    loaded_.notice += text;
    log(text.toStdString());
    roles_.version->setToolTip(shown_lines(loaded_.notice));
}

void main_window::message(const QString& text) { platform().message_box(this, shown_lines(text)); }

void main_window::log(const std::string& text) {
    // A log that cannot be written is no reason to hold up anything else.
    if (log_) log_->append(platform().cycle.now(), text);
}

void main_window::set_guard_controls_enabled(bool enabled) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{roles_.start, roles_.postpone, roles_.interval}) {
        w->setEnabled(enabled);
    }
    for (QRadioButton* radio : roles_.services) radio->setEnabled(enabled);
}

void main_window::test_connection() {
    // The answer to the test already asked comes first.
    if (testing_connection_) return;
    ensure_password_loaded();
    if (!connection_fields_filled(roles_)) {
        message(QStringLiteral("请填写远程信息"));
        return;
    }
    if (state_.busy) {
        message(QStringLiteral("正在执行命令，请等待"));
        return;
    }
    ssh::endpoint where = endpoint_from_fields(roles_);
    const std::string described = where.user + "@" + where.host + ":" + std::to_string(where.port);
    // Up to the open's bound of waiting: on a thread of its own, so the other guards, the tray
    // and the hand-over go on. This window waits as it would for a blocking call.
    hold_input(true);
    test_connection_in_background(
        std::move(where), platform().cycle, mailbox_,
        [this, described](const connection_answer& answer) {
            hold_input(false);
            // A window closed meanwhile says nothing more.
            if (shut_down_) return;
            // Why it failed, as a cycle's reason says it; of a login that worked, its notice.
            const std::string& said = answer.opened ? answer.notice : answer.reason;
            if (!said.empty()) log("connection test " + described + ": " + said);
            message(answer.opened ? QStringLiteral("SSH连接成功") : QStringLiteral("SSH连接失败"));
        });
}

void main_window::hold_input(bool held) {
    if (testing_connection_ == held) return;
    testing_connection_ = held;
    // Each control of this window is watched itself, as clicks and keys go to the control under
    // the pointer or with the focus. Not the whole application: that would also see the events
    // other threads post, and not this window's own dialogs, which keep their input. The footer
    // is watched all along.
    for (QWidget* control : findChildren<QWidget*>()) {
        if (control->window() != this || control == roles_.outcome) continue;
        if (held) {
            control->installEventFilter(this);
        } else {
            control->removeEventFilter(this);
        }
    }
    if (held) {
        setCursor(Qt::WaitCursor);
    } else {
        unsetCursor();
    }
}

void main_window::arm_guard() {
    ensure_password_loaded();
    if (!connection_fields_filled(roles_)) {
        message(QStringLiteral("请先填写远程信息并测试连接"));
        return;
    }
    const service_option* chosen = service_by_choice(services_.checkedId());
    if (chosen == nullptr) {
        message(QStringLiteral("请选择需要守护的服务"));
        return;
    }
    state_.service_choice = chosen->choice;
    state_.service_name = QString::fromUtf8(chosen->display_name);

    const QString interval_text = roles_.interval->text();
    if (interval_text.isEmpty() || whole_number_from_text(interval_text) < 1) {
        message(QStringLiteral("请填写有效的检查间隔（至少1分钟）"));
        return;
    }
    arm_with(*chosen, whole_number_from_text(interval_text));
}

void main_window::arm_with(const service_option& chosen, std::int32_t minutes) {
    state_.service_choice = chosen.choice;
    state_.service_name = QString::fromUtf8(chosen.display_name);
    state_.interval_minutes = minutes;
    state_.next_check = next_check_after(platform().cycle.now(), state_.interval_minutes);
    // The first outcome after Start is judged on its own, and refused logins count anew.
    last_success_.reset();
    alerts_->armed();
    refused_logins_ = 0;
    log("guard armed: " + std::string(chosen.display_name) + " every " +
        minutes_text(state_.interval_minutes) + ", next check " +
        format_date_time(state_.next_check));
    if (loaded_.guard.resume) {
        // The next start resumes with this Start, whatever happens to the process meanwhile.
        const guard_keys before = loaded_.guard;
        loaded_.guard.armed_service = state_.service_choice;
        loaded_.guard.armed_minutes = state_.interval_minutes;
        keep_guard_keys(before);
    }
    roles_.status->setText(QStringLiteral("等待执行中..."));
    时钟1_.start(1000);
    refresh_countdown();
    emit guard_changed();
}

void main_window::resume_guard() {
    if (std::exchange(resume_tried_, true)) return;
    const guard_keys& kept = loaded_.guard;
    if (!kept.resume || kept.armed_service == 0 || kept.armed_minutes == 0) return;
    const service_option* chosen = service_by_choice(kept.armed_service);
    if (chosen == nullptr) return;
    ensure_password_loaded();
    // No box at start: the operator may not be there. The log says why nothing runs.
    if (!connection_fields_filled(roles_)) {
        log("guard not resumed: the connection details are incomplete");
        return;
    }
    services_.button(chosen->choice)->setChecked(true);
    log("resuming the guard as last started");
    arm_with(*chosen, kept.armed_minutes);
}

void main_window::refresh_countdown() {
    // Both times are whole seconds, so the difference is already truncated; 64 bits keep an
    // unset or far-off next check from overflowing.
    const std::int64_t total = state_.next_check - platform().cycle.now();
    if (total > 0) {
        roles_.status->setText(text_of(countdown_text(total)));
        emit countdown_refreshed();
        return;
    }
    fall_due();
}

void main_window::fall_due() {
    时钟1_.stop();
    roles_.status->setText(QStringLiteral("正在查询") + state_.service_name +
                           QStringLiteral("状态..."));
    start_guard_cycle();
}

void main_window::start_guard_cycle() {
    if (state_.busy) return;
    ensure_password_loaded();
    state_.busy = true;
    set_guard_controls_enabled(false);
    emit guard_changed();
    // The fields as they stand when the check falls due.
    cycle_request request{endpoint_from_fields(roles_), state_.service_choice};
    request.password_is_sudo_password = loaded_.guard.password_for_sudo;
    // The server this cycle reached, as the alert will name it, whatever is typed meanwhile.
    cycle_host_ = roles_.host->text();
    // What the log says of this cycle; the password stays with the worker alone.
    cycle_request described = request;
    described.where.password.clear();
    run_cycle_in_background(std::move(request), platform().cycle, mailbox_,
                            [this, described](const cycle_result& result) {
                                // Refused logins in a row stop the guard before the server's
                                // ban does; the log line already says so.
                                cycle_result applied = result;
                                refused_logins_ = refused_logins_after(refused_logins_, result);
                                applied.guard_paused =
                                    refused_logins_ >= refused_logins_before_pause;
                                if (applied.end != cycle_end::no_service) {
                                    log(describe_cycle(described, applied));
                                }
                                finish_guard_cycle(applied);
                            });
}

void main_window::drain() {
    for (const std::function<void()>& deliver : mailbox_->take_all()) deliver();
}

void main_window::finish_guard_cycle(const cycle_result& result) {
    if (result.end == cycle_end::no_service) {
        // Nothing was guarded: back to idle rather than leaving the window locked.
        state_.next_check = 0;
        roles_.status->setText(QStringLiteral("待运行"));
    } else if (result.guard_paused) {
        // Back to idle until Start: another refused login could get the address banned.
        state_.next_check = 0;
        时钟1_.stop();
        roles_.status->setText(QStringLiteral("待运行"));
        roles_.outcome->setText(outcome_label_line(result));
        remember_outcome(result);
        alert_if_changed(result);
    } else {
        // Every ending reschedules from its end and says how it went, so one dropped connection
        // never stops the guard for good.
        state_.next_check = next_check_after(result.ended, state_.interval_minutes);
        时钟1_.start(1000);
        refresh_countdown();
        roles_.outcome->setText(outcome_label_line(result));
        remember_outcome(result);
        alert_if_changed(result);
    }
    state_.busy = false;
    set_guard_controls_enabled(true);
    emit guard_changed();
}

void main_window::postpone_check() {
    if (state_.next_check == 0) {
        // Never armed: there is no check to move.
        message(QStringLiteral("守护尚未开始，无需延时"));
        return;
    }
    const postpone_length length = postpone_length_of(roles_.postpone_length->currentIndex());
    state_.next_check += length.seconds;
    log(std::string("postponed by ") + (length.seconds == 3600 ? "1 hour" : "1 day") +
        ", next check " + format_date_time(state_.next_check));
    message(QString::fromUtf8(length.confirmation));
    refresh_countdown();
    emit guard_changed();
}

void main_window::choose_postpone_length() {
    时钟1_.stop();
    roles_.postpone->setText(QString::fromUtf8(
        postpone_length_of(roles_.postpone_length->currentIndex()).button_caption));
    emit guard_changed();
}

void main_window::keyPressEvent(QKeyEvent* event) {
    // A key that no control took does nothing while a connection test waits, Esc included.
    if (testing_connection_) return;
    // Esc closes like the close button; every other key is left alone.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void main_window::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (centred_) return;
    centred_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

namespace {

// What an operator does to a window, as opposed to what it is told (paint, close, timers).
bool operator_input(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool main_window::eventFilter(QObject* watched, QEvent* event) {
    // Only this window's own controls and its footer are watched (hold_input).
    if (testing_connection_ && operator_input(event->type())) return true;
    if (watched == roles_.outcome && event->type() == QEvent::MouseButtonDblClick) {
        open_log();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void main_window::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!first_frame_) return;
    first_frame_ = false;
    // After this frame is on screen: the keyring's round trip would otherwise hold it back.
    QMetaObject::invokeMethod(
        this,
        [this] {
            ensure_password_loaded();
            resume_guard();
        },
        Qt::QueuedConnection);
}

void main_window::closeEvent(QCloseEvent* event) {
    // Accepting a close inside a keyring wait would delete the window under that wait (a stop
    // signal right after the first frame did): it is taken up once the wait is over, and one
    // during shut_down's own wait is already being done.
    if (in_keyring_wait_) {
        close_deferred_ = true;
        event->ignore();
        return;
    }
    in_keyring_wait_ = true;
    shut_down();
    in_keyring_wait_ = false;
    close_deferred_ = false;
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

}  // namespace vorn
