#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QWidget;

namespace vorn {

class main_window;

// The settings file of a new guard named `name`: `<name>.ini` beside the default conf.ini, so it
// lives where this copy keeps its settings (the per-user config directory of an installed copy,
// beside a portable one) and its log and keyring entry follow it there. Names are letters, digits,
// '-' and '_' (at most 64); anything else, or no place for settings, gives nothing.
std::optional<QString> new_guard_file(const QString& default_settings_file, const QString& name);
bool valid_guard_name(const QString& name);

// Every guard's window of this process, one per settings file. Windows delete themselves once
// closed; when the last one has closed, last_window_closed says that the program is done (main
// ends its loop on it). A window hidden to the tray still counts: while this lives, Qt's own
// quit on the last visible window is off.
class guard_windows : public QObject {
    Q_OBJECT

  public:
    explicit guard_windows(QObject* parent = nullptr);
    // Windows still open are closed the normal way (their settings are saved).
    ~guard_windows() override;

    // The window guarding `settings_file` (absolute; empty for this copy's default file): shown
    // and raised when one is open, else opened and shown. Nothing once close_all has run.
    main_window* open_or_raise(const QString& settings_file);
    // The open windows, oldest first.
    QList<main_window*> windows() const;

    // 新建守护…: asks for a name, then opens the guard of that name (new_guard_file). Nothing when
    // the dialog was cancelled.
    main_window* ask_new_guard(QWidget* parent = nullptr);
    // The same without asking; `why` says what was wrong with the name, if anything.
    main_window* open_new_guard(const QString& name, QString* why = nullptr);

    // Closes every window the normal way, as for a stop signal or the end of the session, but
    // with no box to click at close (see close_unattended); later requests to open one are
    // refused. Safe to call again.
    void close_all();
    bool closing() const { return closing_; }

  signals:
    void window_opened(vorn::main_window* window);
    // The window has saved and is about to be deleted; it is no longer in windows().
    void window_closed(vorn::main_window* window);
    // No window is left, or close_all found none.
    void last_window_closed();

  private:
    void forget(main_window* window);

    QList<QPointer<main_window>> windows_;
    bool closing_ = false;
    bool qt_quit_on_last_window_ = true;  // put back as it was when this ends
};

}  // namespace vorn
