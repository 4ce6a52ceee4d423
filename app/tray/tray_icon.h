#pragma once

// The tray icon: one for the process, whatever number of guards it holds. It knows guards only
// through tray_guard (what to show, what its menu items do), so it works the same for one window
// or several.

#include "guard/date_time.h"

#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vorn {

// What the tray shows of one guard, read afresh at every refresh.
struct guard_view {
    QString name;              // the guard's own name; empty for the default conf.ini's guard
    QString server;            // as typed in the host field
    QString service;           // display name of the armed service; empty before Start
    QString status_line;       // the window's status line: countdown, querying text or 待运行
    date_time next_check = 0;  // 0 while not armed
    bool running = false;      // a cycle runs now
    // Stopped after refused logins in a row: no check runs until 开始执行 is pressed again.
    bool paused = false;
    // Armed, but its countdown stopped (a postpone length was picked): next_check may have passed
    // without a check.
    bool countdown_stopped = false;
    bool last_failed = false;       // the latest cycle since Start did not restart the service
    QString last_outcome;           // "YYYY-MM-DD HH:MM:SS <outcome>", empty before any
    date_time muted_until = 0;      // alerts held back until then; 0 when they go out
    bool channels_failing = false;  // an alert channel's latest delivery failed
    date_time now = 0;              // when the view was read; 0 unknown
    bool can_check_now = false;
    bool autostart = false;
    bool resume = false;
    date_time maintenance_until = 0;  // in maintenance until then; 0 outside
    bool restarts_stopped = false;    // the restart budget is spent
};

// How the icon looks, least to most urgent: the worst of all guards is shown.
enum class guard_look { idle, counting, muted, failed };
guard_look look_of(const guard_view& view);

// When a mute ends, as the tray shows it: the time alone on the day of `now`, with its date on
// any other day (a mute set late in the evening ends tomorrow).
QString mute_end_text(date_time until, date_time now);

// A menu label made from outside text (a file or server name): on one line, and with '&' shown
// as itself rather than taken as the mark of a keyboard shortcut.
QString menu_label(const QString& text);

// Why a guard runs no checks and how to get it going again, for a paused guard or a stopped
// countdown; empty while it counts down, runs or was never started.
QString halt_text(const guard_view& view);

// Who a guard is, as the operator tells guards apart: its name and server ("web1 · 10.0.0.5"),
// the server alone for the default guard, the name alone while no server is typed.
QString guard_label(const guard_view& view);

// A guard's submenu title when there are several: who it is and how it stands
// ("web1 · 10.0.0.5 — 下一次检查 10:42", "… — 已暂停", "… — 失败").
QString tray_guard_title(const guard_view& view);

// With more guards than this, the menu lists them one line each under 总览 (a click opens the
// guard's window) instead of a submenu each, and the tool tip sums them up: a long menu of
// submenus and a tool tip taller than the screen help nobody find the guard that failed.
inline constexpr std::size_t most_guards_listed_in_full = 8;

// The tool tip for these guards. With `live`, each guard's line is its status line as the window
// shows it (the countdown to the second); without, the time of the next check, which only
// changes with the guard's state. Past most_guards_listed_in_full, a count per state and then
// only the guards in the worst state, when that is failed or muted.
QString tray_tool_tip(const std::vector<guard_view>& views, bool live);

// The picture for a look, drawn over the application's icon.
QIcon tray_picture(guard_look look);

struct tray_guard {
    std::function<guard_view()> view;
    std::function<void()> show;
    std::function<void()> check_now;
    std::function<void()> restart_now;          // the operator's own restart; hidden while null
    std::function<void(int minutes)> maintain;  // 0 ends it; the 维护 menu hides while null
    std::function<void(int hours)> mute;        // 0 lets alerts through again
    std::function<void()> open_log;
    std::function<void()> history;         // opens its 历史 window; the item hides while null
    std::function<void()> alert_channels;  // opens its 告警通道 dialog; the item hides while null
    std::function<void()> watch;  // opens its 守护内容 dialog; the item hides while null
    std::function<void()> sudo_password;  // opens its sudo 密码 dialog; the item hides while null
    std::function<void(bool)> set_autostart;
    std::function<void(bool)> set_resume;
    std::function<void()> close;  // the window's normal close, which saves its settings
};

class tray_icon : public QObject {
    Q_OBJECT
  public:
    explicit tray_icon(QObject* parent = nullptr);
    ~tray_icon() override;

    // Gives the id remove_guard takes.
    int add_guard(tray_guard guard);
    void remove_guard(int id);
    // 新建守护…: hidden while null.
    void set_new_guard(std::function<void()> open);
    // Called by 退出 before any guard closes, while all of them are still open.
    void set_before_quit(std::function<void()> before) { before_quit_ = std::move(before); }
    // 总览, the menu's first entry: hidden while null.
    void set_overview(std::function<void()> open);
    // 导出守护设置… and 导入守护设置…: hidden while null.
    void set_transfer(std::function<void()> export_all, std::function<void()> import_all);

    // A guard's state changed: picture, tool tip and menu.
    void refresh();
    // A countdown moved: the tool tip follows only while the menu is open, where it can be read
    // beside the menu; otherwise a second's change is not worth a round trip to the desktop.
    void countdown_moved();

    void show();
    QSystemTrayIcon& icon() { return *icon_; }
    QMenu& menu() { return *menu_; }
    // Closes every guard's window the normal way, then ends the program.
    void quit();

  private:
    struct entry;
    void rebuild_menu();
    void update_tool_tip();
    std::vector<guard_view> views() const;

    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    std::vector<std::unique_ptr<entry>> guards_;
    int next_id_ = 1;
    bool menu_open_ = false;
    guard_look shown_look_ = guard_look::idle;
    bool look_set_ = false;
    QAction* new_guard_ = nullptr;
    QAction* export_ = nullptr;
    QAction* import_ = nullptr;
    QAction* overview_ = nullptr;
    QAction* quit_ = nullptr;
    std::function<void()> open_new_guard_;
    std::function<void()> export_all_;
    std::function<void()> import_all_;
    std::function<void()> before_quit_;
    std::function<void()> open_overview_;
};

}  // namespace vorn
