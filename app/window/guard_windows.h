#pragma once

#include "engine/guard_registry.h"

#include <QDialog>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include "engine/settings_location.h"
#include "ssh/config_hosts.h"

#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace vorn {

class link_client;
class main_window;

// The settings file of a new guard named `name`: `<name>.ini` beside the default conf.ini, so it
// lives where this copy keeps its settings (the per-user config directory of an installed copy,
// beside a portable one) and its log and keyring entry follow it there. Names are letters, digits,
// '-' and '_' (at most 64); anything else, or no place for settings, gives nothing.
// (valid_guard_name is the engine's: settings_location.h.)
std::optional<QString> new_guard_file(const QString& default_settings_file, const QString& name);
// What a guard's name may hold, as the operator reads it under the name field.
QString guard_name_rule();

// Where a window of `size` goes on a screen whose free area is `screen`: at `preferred` when that
// overlaps none of `others`, else at the free place nearest to it; nothing when the screen has no
// free place left (the caller cascades then). Rectangles are frames, `gap` pixels kept between.
std::optional<QPoint> place_clear_of(const QRect& screen, const QSize& size,
                                     const QList<QRect>& others, const QPoint& preferred,
                                     int gap = 8);

// The list of guards to open again at the next start: `open-guards.list` beside the default
// conf.ini, one absolute settings file per line (UTF-8). Empty without a default conf.ini.
QString open_guards_list_path(const QString& default_settings_file);
// Writes `files` there (an empty list removes it); why it could not, or empty.
QString write_open_guards(const QString& list_path, const QStringList& files);
// The files listed there, in order; none when it is not there.
QStringList read_open_guards(const QString& list_path);

// How a host of the ssh config is offered: "web1 — ops@10.0.0.5:2222".
QString config_host_label(const ssh::config_host& host);

// 新建守护's dialog: the name field, a line under it saying what a name may hold, and a character
// it refuses explained there rather than silently dropped. With hosts from the ssh config, a list
// of them to fill the new guard's server, port and user from; picking one also names the guard
// after it while no name of the operator's own is typed.
class guard_name_dialog : public QDialog {
  public:
    explicit guard_name_dialog(QWidget* parent = nullptr, const ssh::config_host_list& hosts = {});
    QString name() const;
    QLineEdit* field() const { return field_; }
    QLabel* hint() const { return hint_; }
    // The list of hosts; null when the config offered none and said nothing wrong.
    QComboBox* hosts() const { return hosts_; }
    // The host picked, if any.
    std::optional<ssh::config_host> chosen_host() const;

  private:
    void edited(const QString& text);
    void host_picked(int index);

    QLineEdit* field_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* ok_ = nullptr;
    QComboBox* hosts_ = nullptr;
    std::vector<ssh::config_host> offered_;
    QString named_after_host_;  // the name a pick put in the field, replaced by the next pick
    QStringList refused_;       // the characters refused so far, as the hint names them
    bool leading_dash_ = false;
    bool too_long_ = false;
};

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

    // 新建守护…: asks for a name (offering the hosts of ~/.ssh/config), then opens the guard of
    // that name (new_guard_file) with the picked host's server, port and user in its fields.
    // Nothing when the dialog was cancelled.
    main_window* ask_new_guard(QWidget* parent = nullptr);
    // The same without asking; `why` says what was wrong with the name, if anything.
    main_window* open_new_guard(const QString& name, QString* why = nullptr);

    // Closes every window the normal way, as for a stop signal or the end of the session, but
    // with no box to click at close (see close_unattended); later requests to open one are
    // refused. The guards open then are remembered for the next start. Safe to call again.
    void close_all();
    // Writes the open guards other than the default one to open_guards_list_path, so the next
    // start without --config opens them again (退出 and close_all call it before closing).
    void remember_open_guards();
    // At a start without --config: opens the guards remembered at the last end. An entry that
    // cannot serve is left shut, and `refused` gets one line per such entry saying why.
    void reopen_remembered_guards(QStringList* refused);
    bool closing() const { return closing_; }
    // Runs `write` (which rewrites `settings_file`) while no window holds that file's old
    // settings: an open one is closed the normal way first (it saves what it had) and opened
    // again afterwards, without the program taking it for its last window. Why it could not be
    // closed (a keyring wait), else what `write` said; empty when done.
    QString rewrite_closed(const QString& settings_file, const std::function<QString()>& write);

    // Every window from now on is a view of a guard that the process behind `link` runs: what
    // is typed and clicked goes there as commands, and its snapshots are shown. No cycle runs
    // here. The first window closed by the operator says once that its guard goes on there.
    // `link` must outlive this.
    void view_guards_of(link_client& link);
    bool viewing() const { return link_ != nullptr; }
    // What a window closed while its guard goes on in the background service says, once.
    static QString closed_view_text();
    // What every window says once the service has gone away.
    static QString service_gone_text();

  signals:
    void window_opened(vorn::main_window* window);
    // The window has saved and is about to be deleted; it is no longer in windows().
    void window_closed(vorn::main_window* window);
    // No window is left, or close_all found none.
    void last_window_closed();

  private:
    void forget(main_window* window);
    void place(main_window* window);
    void make_view(main_window* window);
    void show_remote(main_window* window, const guard_snapshot& there);

    link_client* link_ = nullptr;
    bool close_said_ = false;  // the first close has said that the guard goes on

    QList<QPointer<main_window>> windows_;
    bool closing_ = false;
    bool reopening_ = false;              // rewrite_closed has a window shut for a moment
    bool remembered_ = false;             // the open guards were written for the next start
    bool qt_quit_on_last_window_ = true;  // put back as it was when this ends
};

}  // namespace vorn
