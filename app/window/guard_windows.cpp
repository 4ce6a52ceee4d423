#include "app/window/guard_windows.h"

#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "app/process/guard_link.h"
#include "engine/settings.h"
#include "engine/settings_location.h"
#include "engine/shown_text.h"
#include "modules/ssh_on_demand.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPoint>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace vorn {
namespace {

constexpr int longest_guard_name = 64;

}  // namespace

QString guard_name_rule() {
    return QStringLiteral("守护名称只能包含字母、数字、- 和 _，不能以 - 开头（至多64个字符）");
}

std::optional<QPoint> place_clear_of(const QRect& screen, const QSize& size,
                                     const QList<QRect>& others, const QPoint& preferred, int gap) {
    const auto free_at = [&](const QPoint& at) {
        const QRect r(at, size);
        if (!screen.contains(r)) return false;
        for (const QRect& o : others) {
            if (r.intersects(o.adjusted(-gap, -gap, gap, gap))) return false;
        }
        return true;
    };
    if (free_at(preferred)) return preferred;
    // Beside, above or below each window, or against an edge of the screen: the free places
    // nearest to the one asked for are among these.
    QList<int> xs{preferred.x(), screen.left(), screen.right() + 1 - size.width()};
    QList<int> ys{preferred.y(), screen.top(), screen.bottom() + 1 - size.height()};
    for (const QRect& o : others) {
        xs << o.right() + 1 + gap << o.left() - gap - size.width() << o.left();
        ys << o.bottom() + 1 + gap << o.top() - gap - size.height() << o.top();
    }
    std::optional<QPoint> best;
    qint64 best_distance = std::numeric_limits<qint64>::max();
    for (const int x : xs) {
        for (const int y : ys) {
            const QPoint at(x, y);
            if (!free_at(at)) continue;
            const qint64 dx = x - preferred.x();
            const qint64 dy = y - preferred.y();
            if (dx * dx + dy * dy < best_distance) {
                best_distance = dx * dx + dy * dy;
                best = at;
            }
        }
    }
    return best;
}

QString open_guards_list_path(const QString& default_settings_file) {
    if (default_settings_file.isEmpty()) return QString();
    return QFileInfo(default_settings_file).absolutePath() + QStringLiteral("/open-guards.list");
}

QString write_open_guards(const QString& list_path, const QStringList& files) {
    if (list_path.isEmpty()) return QStringLiteral("no place for the list of open guards");
    QByteArray bytes;
    QStringList skipped;
    for (const QString& file : files) {
        // A line break in a file's name would split it into two entries.
        if (file.contains(u'\n') || file.contains(u'\r')) {
            skipped << shown(file.toStdString());
            continue;
        }
        bytes += file.toUtf8() + '\n';
    }
    QString why;
    if (bytes.isEmpty()) {
        if (QFileInfo::exists(list_path) && !QFile::remove(list_path))
            why = QStringLiteral("cannot remove ") + list_path;
    } else {
        QSaveFile out(list_path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            why = QStringLiteral("cannot write ") + list_path + QStringLiteral(": ") +
                  out.errorString();
    }
    if (!skipped.isEmpty()) {
        if (!why.isEmpty()) why += QStringLiteral("; ");
        why += QStringLiteral("not kept (a line break in the name): ") +
               skipped.join(QStringLiteral(", "));
    }
    return why;
}

QStringList read_open_guards(const QString& list_path) {
    QFile in(list_path);
    // A list far larger than any number of guards is not ours to follow.
    if (list_path.isEmpty() || !in.open(QIODevice::ReadOnly) || in.size() > 1024 * 1024) return {};
    QStringList files;
    for (const QByteArray& line : in.readAll().split('\n')) {
        if (!line.isEmpty()) files << QString::fromUtf8(line);
    }
    return files;
}

QString config_host_label(const ssh::config_host& host) {
    QString where = QString::fromStdString(host.host_name);
    if (!host.user.empty()) where = QString::fromStdString(host.user) + u'@' + where;
    if (host.port != 0) where += u':' + QString::number(host.port);
    return shown(host.alias) + QStringLiteral(" — ") + shown(where.toStdString());
}

guard_name_dialog::guard_name_dialog(QWidget* parent, const ssh::config_host_list& hosts)
    : QDialog(parent), offered_(hosts.hosts) {
    setWindowTitle(QStringLiteral("新建守护"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("守护名称"), this);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("name"));
    label->setBuddy(field_);
    hint_ = new QLabel(guard_name_rule(), this);
    hint_->setObjectName(QStringLiteral("rule"));
    hint_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    ok_->setText(QStringLiteral("确定"));
    ok_->setEnabled(false);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(label);
    layout->addWidget(field_);
    layout->addWidget(hint_);
    if (!offered_.empty()) {
        auto* hosts_label =
            new QLabel(QStringLiteral("从 SSH 配置（~/.ssh/config）填写服务器："), this);
        hosts_ = new QComboBox(this);
        hosts_->setObjectName(QStringLiteral("ssh_hosts"));
        hosts_label->setBuddy(hosts_);
        hosts_->addItem(QStringLiteral("（不使用，稍后在窗口中填写）"));
        for (const ssh::config_host& host : offered_) hosts_->addItem(config_host_label(host));
        connect(hosts_, &QComboBox::currentIndexChanged, this,
                [this](int index) { host_picked(index); });
        layout->addWidget(hosts_label);
        layout->addWidget(hosts_);
    } else if (!hosts.problem.empty()) {
        // Said rather than an empty list: the operator may wonder where their hosts went.
        auto* problem = new QLabel(QStringLiteral("SSH 配置中的主机没有列出，因为配置无法读取：") +
                                       shown(hosts.problem) +
                                       QStringLiteral("。请修正后再新建，或在窗口中手动填写。"),
                                   this);
        problem->setObjectName(QStringLiteral("ssh_hosts_problem"));
        problem->setWordWrap(true);
        layout->addWidget(problem);
    }
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { edited(text); });
}

QString guard_name_dialog::name() const { return field_->text(); }

std::optional<ssh::config_host> guard_name_dialog::chosen_host() const {
    if (hosts_ == nullptr || hosts_->currentIndex() < 1) return std::nullopt;
    return offered_[static_cast<std::size_t>(hosts_->currentIndex() - 1)];
}

void guard_name_dialog::host_picked(int index) {
    // The host's name serves as the guard's, as long as the operator has not typed one and it
    // is a name a guard can have.
    if (!field_->text().isEmpty() && field_->text() != named_after_host_) return;
    const QString alias =
        index >= 1 ? QString::fromStdString(offered_[static_cast<std::size_t>(index - 1)].alias)
                   : QString();
    named_after_host_ = valid_guard_name(alias) ? alias : QString();
    field_->setText(named_after_host_);
    ok_->setEnabled(valid_guard_name(named_after_host_));
}

void guard_name_dialog::edited(const QString& text) {
    // What a name cannot hold is taken out as it is typed, and the line under the field says which
    // character went and why, so nothing disappears without a word.
    static const QRegularExpression refused_char(QStringLiteral("[^\\p{L}\\p{Nd}_-]"));
    QStringList refused;
    for (auto it = refused_char.globalMatch(text); it.hasNext();) {
        const QString c = it.next().captured();
        const QString named = c == u' ' ? QStringLiteral("空格")
                                        : QStringLiteral("“") + shown(c.toStdString()) + u'”';
        if (!refused.contains(named)) refused << named;
    }
    QString kept = QString(text).remove(refused_char);
    // Kept until the dialog closes, so the reason is still there when the operator looks up.
    for (const QString& c : refused) {
        if (!refused_.contains(c)) refused_ << c;
    }
    if (kept.startsWith(u'-')) {
        while (kept.startsWith(u'-')) kept.remove(0, 1);
        leading_dash_ = true;
    }
    if (kept.size() > longest_guard_name) {
        kept.truncate(longest_guard_name);
        too_long_ = true;
    }
    if (kept != text) {
        const int cursor = field_->cursorPosition() - static_cast<int>(text.size() - kept.size());
        field_->setText(kept);
        field_->setCursorPosition(std::max(0, cursor));
    }
    QStringList why;
    if (!refused_.isEmpty()) why << refused_.join(u'、') + QStringLiteral(" 不能用在名称中");
    if (leading_dash_) why << QStringLiteral("名称不能以 - 开头");
    if (too_long_) why << QStringLiteral("名称至多64个字符");
    hint_->setText(why.isEmpty()
                       ? guard_name_rule()
                       : why.join(QStringLiteral("，")) + QStringLiteral("。") + guard_name_rule());
    ok_->setEnabled(valid_guard_name(kept));
}

std::optional<QString> new_guard_file(const QString& default_settings_file, const QString& name) {
    if (default_settings_file.isEmpty() || !valid_guard_name(name)) return std::nullopt;
    return QFileInfo(default_settings_file).absolutePath() + u'/' + name + QStringLiteral(".ini");
}

guard_windows::guard_windows(QObject* parent)
    : QObject(parent), qt_quit_on_last_window_(QGuiApplication::quitOnLastWindowClosed()) {
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

guard_windows::~guard_windows() {
    closing_ = true;
    // Closed, not just deleted, so each one runs its shut_down and says it closed.
    for (const QPointer<main_window>& w : QList<QPointer<main_window>>(windows_)) {
        if (w) w->close();
    }
    for (const QPointer<main_window>& w : QList<QPointer<main_window>>(windows_)) delete w.data();
    QGuiApplication::setQuitOnLastWindowClosed(qt_quit_on_last_window_);
}

QList<main_window*> guard_windows::windows() const {
    QList<main_window*> open;
    for (const QPointer<main_window>& w : windows_) {
        if (w) open << w.data();
    }
    return open;
}

main_window* guard_windows::open_or_raise(const QString& settings_file) {
    if (closing_) return nullptr;
    const QString file = settings_file.isEmpty() ? settings_path() : settings_file;
    for (main_window* w : windows()) {
        if (!same_settings_file(w->guard().snapshot().settings_file, file)) continue;
        // Shown again if minimised or hidden, and brought in front of the others; as a click on
        // the tray would, so a window hidden there is no longer taken for hidden.
        w->show_from_tray();
        return w;
    }
    auto* w = new main_window(file);
    w->setAttribute(Qt::WA_DeleteOnClose);
    windows_ << w;
    // Before it is shown: the first frame would resume the guard here.
    if (link_ != nullptr) make_view(w);
    connect(w, &main_window::closed, this, [this, w] {
        if (link_ != nullptr && link_->connected() && !closing_ && !reopening_ &&
            !std::exchange(close_said_, true)) {
            platform().message_box(nullptr, closed_view_text());
        }
        forget(w);
    });
    // A window deleted without being closed leaves the list too.
    connect(w, &QObject::destroyed, this, [this] { forget(nullptr); });
    w->show();
    place(w);
    // Kept in the list of every guard this user has used, so a process without a window finds
    // it; the default file is found anyway.
    if (!settings_path().isEmpty() && !same_settings_file(file, settings_path())) {
        if (const QString why = remember_guard_file(known_guards_list_path(settings_path()), file);
            !why.isEmpty()) {
            std::fputs(("vorn-guard: " + why + u'\n').toLocal8Bit().constData(), stderr);
        }
    }
    emit window_opened(w);
    return w;
}

void guard_windows::place(main_window* window) {
    // Each window centres itself; a further guard goes to the free place nearest to that, so it
    // covers none of the others. Only where the screen is full does it step down and right.
    QList<QRect> others;
    for (main_window* w : windows()) {
        if (w != window && w->isVisible() && !w->isMinimized()) others << w->frameGeometry();
    }
    if (others.isEmpty()) return;
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const QRect frame = window->frameGeometry();
    if (screen != nullptr) {
        if (const std::optional<QPoint> at = place_clear_of(
                screen->availableGeometry(), frame.size(), others, frame.topLeft())) {
            window->move(*at);
            return;
        }
    }
    window->move(window->pos() + QPoint(32, 32) * static_cast<int>(others.size() % 8));
}

void guard_windows::remember_open_guards() {
    QStringList files;
    for (main_window* w : windows()) {
        if (!w->guard().snapshot().default_file) files << w->guard().snapshot().settings_file;
    }
    const QString why = write_open_guards(open_guards_list_path(settings_path()), files);
    remembered_ = true;
    if (!why.isEmpty() && !windows().isEmpty()) windows().first()->guard().log(why.toStdString());
}

void guard_windows::reopen_remembered_guards(QStringList* refused) {
    const QString list = open_guards_list_path(settings_path());
    for (const QString& file : read_open_guards(list)) {
        QString why;
        if (!QDir::isAbsolutePath(file)) {
            why = QStringLiteral("not an absolute path");
        } else if (same_settings_file(file, settings_path())) {
            continue;  // the default guard is open anyway
        } else if (!QFileInfo::exists(file)) {
            // Saved at 退出, so one that is gone was removed since: not brought back empty.
            why = QStringLiteral("no longer there");
        } else {
            why = settings_file_refusal(file);
        }
        if (why.isEmpty()) {
            open_or_raise(file);
        } else if (refused != nullptr) {
            *refused << list + QStringLiteral(": not reopened ") + shown(file.toStdString()) +
                            QStringLiteral(": ") + why;
        }
    }
}

void guard_windows::forget(main_window* window) {
    const qsizetype before = windows_.size();
    windows_.removeIf([window](const QPointer<main_window>& w) { return !w || w == window; });
    if (window != nullptr && windows_.size() < before) emit window_closed(window);
    // The last guard has gone: so has the program. Closed one by one, every guard was shut on
    // purpose, and none is opened again at the next start.
    if (before > 0 && windows_.isEmpty() && !reopening_) {
        if (!remembered_ && !closing_)
            write_open_guards(open_guards_list_path(settings_path()), {});
        emit last_window_closed();
    }
}

QString guard_windows::rewrite_closed(const QString& settings_file,
                                      const std::function<QString()>& write) {
    main_window* open = nullptr;
    for (main_window* w : windows()) {
        if (same_settings_file(w->guard().snapshot().settings_file, settings_file)) open = w;
    }
    if (open == nullptr) return write();
    reopening_ = true;
    const bool closed = open->close();
    reopening_ = false;
    if (!closed) {
        return QStringLiteral("守护 %1 正在等待系统密钥环，设置没有更改；请稍后再导入一次")
            .arg(QFileInfo(settings_file).completeBaseName());
    }
    const QString why = write();
    open_or_raise(settings_file);
    return why;
}

main_window* guard_windows::open_new_guard(const QString& name, QString* why) {
    const std::optional<QString> file = new_guard_file(settings_path(), name);
    if (!file) {
        if (why) {
            *why = settings_path().isEmpty() ? QStringLiteral("没有保存设置的位置，无法新建守护")
                                             : guard_name_rule();
        }
        return nullptr;
    }
    return open_or_raise(*file);
}

main_window* guard_windows::ask_new_guard(QWidget* parent) {
    if (closing_) return nullptr;
    const ssh::config_host_list hosts = list_config_hosts_on_demand();
    for (;;) {
        guard_name_dialog dialog(parent, hosts);
        if (dialog.exec() != QDialog::Accepted) return nullptr;
        QString why;
        if (main_window* w = open_new_guard(dialog.name(), &why)) {
            if (const std::optional<ssh::config_host> host = dialog.chosen_host()) {
                // Typed in as the operator would: the guard takes them, and they are saved with
                // the window's other settings.
                w->roles().host->setText(QString::fromStdString(host->host_name));
                // A config without Port is a login to 22.
                w->roles().port->setText(QString::number(host->port != 0 ? host->port : 22));
                if (!host->user.empty())
                    w->roles().user->setText(QString::fromStdString(host->user));
            }
            return w;
        }
        platform().message_box(parent, why);
        if (settings_path().isEmpty() || closing_) return nullptr;
    }
}

void guard_windows::close_all() {
    if (!closing_ && !windows_.isEmpty()) remember_open_guards();
    closing_ = true;
    // Queued, so a request that comes before the loop runs still ends it; a window in the middle
    // of a keyring wait takes the close up once the wait is over.
    for (main_window* w : windows()) {
        QMetaObject::invokeMethod(
            w, [w] { w->close_unattended(); }, Qt::QueuedConnection);
    }
    if (windows_.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this] { emit last_window_closed(); }, Qt::QueuedConnection);
    }
}

QString guard_windows::closed_view_text() {
    return QStringLiteral(
        "窗口已关闭，但此守护仍由后台服务（vorn-guard --headless）继续运行和检查。"
        "再次打开窗口：启动 vorn-guard；查看所有守护的状态：vorn-guard --status；"
        "要停止后台服务的守护：执行 systemctl --user stop vorn-guard。");
}

QString guard_windows::service_gone_text() {
    return QStringLiteral(
        "后台服务（vorn-guard --headless）已停止，此窗口不再显示它的守护，本程序也不会自行检查。"
        "请执行 systemctl --user start vorn-guard 重新启动后台服务后再打开 vorn-guard；"
        "或先关闭本程序的所有窗口，再启动 vorn-guard 由桌面程序守护。");
}

void guard_windows::view_guards_of(link_client& link) {
    link_ = &link;
    connect(&link, &link_client::snapshot_arrived, this, [this](const guard_snapshot& there) {
        for (main_window* w : windows()) {
            if (same_settings_file(w->guard().snapshot().settings_file, there.settings_file))
                show_remote(w, there);
        }
    });
    connect(&link, &link_client::lost, this, [this] {
        for (main_window* w : windows()) w->guard().remote_gone(service_gone_text());
    });
}

void guard_windows::show_remote(main_window* window, const guard_snapshot& there) {
    window->guard().take_remote_snapshot(there);
    // The service the guard runs with, as the window would show it after its own Start; a
    // choice the operator made meanwhile stays.
    const auto& radios = window->roles().services;
    const bool none_checked = std::none_of(radios.begin(), radios.end(),
                                           [](const QRadioButton* r) { return r->isChecked(); });
    if (none_checked && there.service_choice >= 1 &&
        there.service_choice <= static_cast<std::int32_t>(radios.size()))
        radios[static_cast<std::size_t>(there.service_choice - 1)]->setChecked(true);
}

void guard_windows::make_view(main_window* window) {
    guard_object& guard = window->guard();
    link_client* link = link_;
    guard.run_remotely([link](const guard_command& command) { link->send(command); });
    if (!link->connected()) {
        guard.remote_gone(service_gone_text());
        return;
    }
    // The service runs it from now on, if it did not already.
    link->send(command_for(guard_command::kind::open, guard.snapshot().settings_file));
    if (const guard_snapshot* there = link->latest(guard.snapshot().settings_file))
        show_remote(window, *there);
}

}  // namespace vorn
