#include "app/window/main_window.h"

#include "app/desktop/platform.h"
#include "app/window/postpone.h"
#include "engine/alert_mute.h"
#include "engine/guard_seams.h"
#include "engine/settings_location.h"
#include "engine/shown_text.h"
#include "engine/whole_number.h"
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

// The five fields as they stand now.
settings_fields fields_of(const window_controls& c) {
    return settings_fields{c.host->text(), c.port->text(), c.user->text(), c.password->text(),
                           c.interval->text()};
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

QString guard_name(const guard_snapshot& snapshot) {
    return snapshot.default_file ? QString() : QFileInfo(snapshot.settings_file).completeBaseName();
}

QString guard_window_title(const QString& form_title, bool default_file, const QString& address,
                           const QString& settings_file, const QString& unit) {
    // A unit that is not a preset follows the guard's name, as the tray names it.
    const QString shown_unit = shown(unit.toStdString());
    const QString with_unit = shown_unit.isEmpty() ? QString() : QStringLiteral(" - ") + shown_unit;
    if (default_file) return form_title + with_unit;
    // Either is shown on one line, so a control character in a typed address or in a file's name
    // is seen, not obeyed.
    const QString name = shown(QFileInfo(settings_file).completeBaseName().toStdString());
    const QString server = shown(address.toStdString());
    QString who;
    if (name.isEmpty()) {
        who = server;
    } else {
        who = server.isEmpty() ? name : name + QStringLiteral(" (") + server + u')';
    }
    if (who.isEmpty()) return form_title + with_unit;
    return form_title + QStringLiteral(" - ") + who + with_unit;
}

QString outcome_label_line(const cycle_result& result, bool paused) {
    return text_of(format_clock(result.ended) + ' ' + outcome_label_text(result, paused));
}

main_window::main_window(QWidget* parent) : main_window(settings_path(), parent) {}

main_window::main_window(const QString& settings_file, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::main_window>()) {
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

    guard_ = std::make_unique<guard_object>(settings_file);
    const settings_fields& loaded = guard_->snapshot().fields;
    roles_.host->setText(loaded.ip);
    roles_.port->setText(loaded.port);
    roles_.user->setText(loaded.user);
    roles_.password->setText(loaded.password);
    roles_.interval->setText(loaded.interval);
    refresh_title();
    show_guard();

    connect(roles_.connect, &QPushButton::clicked, this, [this] { test_connection(); });
    connect(roles_.start, &QPushButton::clicked, this, [this] { arm_guard(); });
    connect(roles_.postpone, &QPushButton::clicked, this, [this] { postpone_check(); });
    connect(roles_.postpone_length, &QComboBox::activated, this,
            [this] { choose_postpone_length(); });
    connect(&时钟1_, &QTimer::timeout, this, [this] { show_countdown(); });
    // What is typed is the guard's at once: a cycle that falls due uses the fields as they stand.
    for (QLineEdit* field :
         {roles_.host, roles_.port, roles_.user, roles_.password, roles_.interval}) {
        connect(field, &QLineEdit::textChanged, this, [this] { hand_fields_over(); });
    }
    connect(guard_.get(), &guard_object::changed, this, [this] { show_guard(); });
    connect(guard_.get(), &guard_object::countdown_moved, this, [this] { show_countdown(); });
    connect(guard_.get(), &guard_object::alert_due, this,
            [this](const guard_alert& alert) { notify_desktop(alert); });
    connect(guard_.get(), &guard_object::channels_failing, this,
            [this](const QStringList& names) { notify_channels_failing(names); });
    connect(guard_.get(), &guard_object::connection_tested, this, [this](bool opened) {
        hold_input(false);
        message(opened ? QStringLiteral("SSH连接成功") : QStringLiteral("SSH连接失败"));
    });
    connect(guard_.get(), &guard_object::keyring_wait_over, this,
            [this] { take_up_deferred_close(); });
    // A double click on the outcome line opens the log behind it.
    roles_.outcome->installEventFilter(this);
    if (!guard_->snapshot().default_file)
        connect(roles_.host, &QLineEdit::textChanged, this, [this] { refresh_title(); });
    // Its context menu opens the alert channels and the sudo password choice; nothing of the
    // window changes otherwise.
    auto* channels = new QAction(QStringLiteral("告警通道…"), roles_.outcome);
    connect(channels, &QAction::triggered, this, [this] { edit_alert_channels(); });
    roles_.outcome->addAction(channels);
    auto* watch = new QAction(QStringLiteral("守护内容…"), roles_.outcome);
    connect(watch, &QAction::triggered, this, [this] { edit_watch(); });
    roles_.outcome->addAction(watch);
    auto* sudo_password = new QAction(QStringLiteral("sudo 密码…"), roles_.outcome);
    connect(sudo_password, &QAction::triggered, this, [this] { edit_sudo_password(); });
    roles_.outcome->addAction(sudo_password);
    roles_.outcome->setContextMenuPolicy(Qt::ActionsContextMenu);
}

main_window::~main_window() {
    hold_input(false);
    时钟1_.stop();
    // A window destroyed without being closed still keeps what was typed.
    shut_down();
    // The guard goes before the controls it was connected to.
    guard_.reset();
}

void main_window::open_log() {
    const QString path = guard_->log_path();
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
    setWindowTitle(guard_window_title(form_title_, guard_->snapshot().default_file,
                                      roles_.host->text(), guard_->snapshot().settings_file,
                                      guard_->snapshot().watched_unit));
}

void main_window::hand_fields_over() {
    if (guard_ && !guard_->is_shut_down()) guard_->set_fields(fields_of(roles_));
}

void main_window::show_guard() {
    const guard_snapshot& s = guard_->snapshot();
    // A failure's notice stays only while the failure lasts and alerts go out.
    if (failure_notified_ &&
        (s.last_success == true || alert_mute{s.mute_until}.held_back(guard_seams().now()))) {
        withdraw_failure_notification();
    }
    // A password the keyring gave the guard after the first frame.
    if (roles_.password->text() != s.fields.password) roles_.password->setText(s.fields.password);
    roles_.status->setText(s.status_line);
    if (!s.outcome_line.isEmpty()) roles_.outcome->setText(s.outcome_line);
    roles_.outcome->setToolTip(s.history.join(u'\n'));
    if (windowTitle() != guard_window_title(form_title_, s.default_file, roles_.host->text(),
                                            s.settings_file, s.watched_unit)) {
        refresh_title();
    }
    if (!s.notices.isEmpty()) roles_.version->setToolTip(shown_lines(s.notices));
    set_guard_controls_enabled(!s.busy);
    if (s.counting) {
        if (!时钟1_.isActive()) 时钟1_.start(1000);
    } else {
        时钟1_.stop();
    }
}

void main_window::show_countdown() { roles_.status->setText(guard_->snapshot().status_line); }

void main_window::shut_down() {
    if (guard_->is_shut_down()) return;
    withdraw_failure_notification();
    hand_fields_over();
    const QString problem = guard_->shut_down();
    if (!problem.isEmpty() && !unattended_close_) message(problem);
}

void main_window::close_unattended() {
    unattended_close_ = true;
    close();
}

void main_window::message(const QString& text) { platform().message_box(this, shown_lines(text)); }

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
    guard_->load_secrets();
    if (!connection_fields_filled(fields_of(roles_))) {
        message(QStringLiteral("请填写远程信息"));
        return;
    }
    if (guard_->snapshot().busy) {
        message(QStringLiteral("正在执行命令，请等待"));
        return;
    }
    hand_fields_over();
    // The guard tests on a thread of its own, so the other guards, the tray and the hand-over go
    // on; this window waits as it would for a blocking call.
    hold_input(true);
    if (!guard_->test_connection()) hold_input(false);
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
    guard_->load_secrets();
    if (!connection_fields_filled(fields_of(roles_))) {
        message(QStringLiteral("请先填写远程信息并测试连接"));
        return;
    }
    const service_option* chosen = service_by_choice(services_.checkedId());
    // A guard watching a unit of its own needs no preset.
    const bool own_unit = !guard_->snapshot().watched_unit.isEmpty();
    if (chosen == nullptr && !own_unit) {
        message(QStringLiteral("请选择需要守护的服务"));
        return;
    }
    if (chosen != nullptr) guard_->choose_service(chosen->choice);
    const QString interval_text = roles_.interval->text();
    if (interval_text.isEmpty() || whole_number_from_text(interval_text) < 1) {
        message(QStringLiteral("请填写有效的检查间隔（至少1分钟）"));
        return;
    }
    hand_fields_over();
    guard_->arm(chosen != nullptr ? chosen->choice : 0, whole_number_from_text(interval_text));
}

void main_window::resume_guard() {
    const bool armed_before = guard_->snapshot().next_check != 0;
    hand_fields_over();
    guard_->resume_guard();
    const guard_snapshot& s = guard_->snapshot();
    if (armed_before || s.next_check == 0) return;
    // The radio of the service it resumed with, as a Start would have had it.
    if (QAbstractButton* radio = services_.button(s.service_choice)) radio->setChecked(true);
}

void main_window::refresh_countdown() { guard_->refresh_countdown(); }

void main_window::postpone_check() {
    const postpone_length length = postpone_length_of(roles_.postpone_length->currentIndex());
    if (!guard_->postpone(length.seconds)) {
        // Never armed: there is no check to move.
        message(QStringLiteral("守护尚未开始，无需延时"));
        return;
    }
    message(QString::fromUtf8(length.confirmation));
}

void main_window::choose_postpone_length() {
    guard_->stop_countdown();
    roles_.postpone->setText(QString::fromUtf8(
        postpone_length_of(roles_.postpone_length->currentIndex()).button_caption));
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
            guard_->load_secrets();
            resume_guard();
        },
        Qt::QueuedConnection);
}

void main_window::closeEvent(QCloseEvent* event) {
    // Accepting a close inside a keyring wait would delete the window under that wait (a stop
    // signal right after the first frame did): it is taken up once the wait is over, and one
    // during the guard's own end is already being done.
    if (guard_->in_keyring_wait() || closing_) {
        if (!closing_) close_deferred_ = true;
        event->ignore();
        return;
    }
    closing_ = true;
    shut_down();
    closing_ = false;
    close_deferred_ = false;
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

void main_window::take_up_deferred_close() {
    if (!close_deferred_ || closing_ || guard_->in_keyring_wait()) return;
    close_deferred_ = false;
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

}  // namespace vorn
