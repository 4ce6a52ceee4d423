#pragma once

// 总览: every guard of the process in one window, one row each (state, server, service, next
// check, last outcome, uptime, restarts, mute), and below them each guard's last 90 days, a cell a
// day, read from the history database.

#include "app/tray/tray_icon.h"
#include "history/reader.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class QMenu;
class QMenuBar;
class QTableWidget;

namespace vorn {

class guard_windows;
class main_window;

// The colour of a guard's look and of a day's worst outcome. A day without cycles has none: it
// keeps the palette's own colour.
QColor look_colour(guard_look look, const QPalette& palette);
QColor level_colour(history::level level);

// A day cell's words: what a screen reader names it ("2026-12-13 已重启", "2026-12-12 无记录")
// and its tool tip, the day's numbers.
QString day_cell_name(const history::day_cell& day);
QString day_cell_tip(const history::day_cell& day);

// An uptime as the overview shows it: "99.5%", or "—" where no cycle ran.
QString uptime_text(const history::uptime& u);

class overview_window : public QWidget {
    Q_OBJECT

  public:
    static constexpr int days_shown = 90;

    explicit overview_window(guard_windows& windows, QWidget* parent = nullptr);

    // Reads every guard's snapshot and the history database again, now.
    void refresh();

    QTableWidget& guards_table() { return *table_; }
    QTableWidget& days_table() { return *days_; }
    // The settings file of each row, as both tables list them.
    const QStringList& guard_files() const { return files_; }
    QMenuBar& menu_bar() { return *menu_bar_; }

    // The guard's history window, for the row chosen in either table.
    void open_history(int row);
    // The row chosen in the table that has (or last had) the focus; -1 without one.
    int current_row() const;
    // What a row's context menu offers, for `row`; the caller owns the menu.
    QMenu* row_menu(int row);

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // A guard changed: refreshed at most once a second, however often it says so.
    void refresh_soon();
    void watch(main_window* window);
    void open_row(int row);
    void add_menus();
    // Who the guard of a settings file is, for a report: its row's name while it is open.
    QString name_of(const QString& guard_file) const;

    guard_windows& windows_;
    QTableWidget* table_ = nullptr;
    QTableWidget* days_ = nullptr;
    QStringList files_;
    QStringList names_;  // each row's server and service
    QMenuBar* menu_bar_ = nullptr;
    QTableWidget* last_focused_ = nullptr;
    QTimer later_;
    QElapsedTimer since_;  // since the last refresh
    // The history is written by its own thread just after a guard changes: one more look a second
    // later picks up what the first one was too early for.
    bool look_again_ = false;
};

}  // namespace vorn
