#include "app/window/guard_windows.h"

#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"

#include <QGuiApplication>
#include <QPoint>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace vorn {
namespace {

// Letters and digits of any script, '-' and '_': a file name on every platform, never a path,
// never hidden, never an option.
const QString guard_name_pattern = QStringLiteral("[\\p{L}\\p{Nd}_][\\p{L}\\p{Nd}_-]{0,63}");

}  // namespace

bool valid_guard_name(const QString& name) {
    static const QRegularExpression whole(QRegularExpression::anchoredPattern(guard_name_pattern));
    return whole.match(name).hasMatch();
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
    connect(w, &main_window::closed, this, [this, w] { forget(w); });
    // A window deleted without being closed leaves the list too.
    connect(w, &QObject::destroyed, this, [this] { forget(nullptr); });
    w->show();
    // Each window centres itself; a further guard steps down and right of that place, so one
    // never hides another exactly.
    if (const qsizetype others = windows_.size() - 1; others > 0) {
        w->move(w->pos() + QPoint(32, 32) * static_cast<int>(others % 8));
    }
    emit window_opened(w);
    return w;
}

void guard_windows::forget(main_window* window) {
    const qsizetype before = windows_.size();
    windows_.removeIf([window](const QPointer<main_window>& w) { return !w || w == window; });
    if (window != nullptr && windows_.size() < before) emit window_closed(window);
    // The last guard has gone: so has the program.
    if (before > 0 && windows_.isEmpty()) emit last_window_closed();
}

main_window* guard_windows::open_new_guard(const QString& name, QString* why) {
    const std::optional<QString> file = new_guard_file(settings_path(), name);
    if (!file) {
        if (why) {
            *why = settings_path().isEmpty()
                       ? QStringLiteral("没有保存设置的位置，无法新建守护")
                       : QStringLiteral("守护名称只能包含字母、数字、- 和 _（至多64个字符）");
        }
        return nullptr;
    }
    return open_or_raise(*file);
}

main_window* guard_windows::ask_new_guard(QWidget* parent) {
    if (closing_) return nullptr;
    for (;;) {
        QInputDialog dialog(parent);
        dialog.setWindowTitle(QStringLiteral("新建守护"));
        dialog.setLabelText(QStringLiteral("守护名称"));
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setOkButtonText(QStringLiteral("确定"));
        dialog.setCancelButtonText(QStringLiteral("取消"));
        // Characters outside the name's alphabet are not even taken.
        if (auto* field = dialog.findChild<QLineEdit*>()) {
            field->setValidator(
                new QRegularExpressionValidator(QRegularExpression(guard_name_pattern), field));
        }
        if (dialog.exec() != QDialog::Accepted) return nullptr;
        QString why;
        if (main_window* w = open_new_guard(dialog.textValue(), &why)) return w;
        platform().message_box(parent, why);
        if (settings_path().isEmpty() || closing_) return nullptr;
    }
}

void guard_windows::close_all() {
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

}  // namespace vorn
