#pragma once

// 总览: every guard of the process in one window, one row each (state, server, service, next
// check, last outcome, uptime, restarts, mute), and below them each guard's last 90 days, a cell a
// day, read from the history database.

#include "app/history/history_look.h"
#include "app/tray/tray_icon.h"
#include "engine/guard_object.h"
#include "history/reader.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <vector>

class QMenu;
class QMenuBar;
class QTableView;
class QTableWidget;

namespace vorn {

class guard_windows;
class main_window;

// The colour of a guard's look; a day's worst outcome has level_colour (a day without cycles has
// none: it keeps the palette's own colour).
QColor look_colour(guard_look look, const QPalette& palette);
// The colour of a guard's state in the overview: its look's, or that of maintenance.
QColor state_colour(const guard_view& view, const QPalette& palette);

// A day cell's words: what a screen reader names it ("2026-12-13 已重启", "2026-12-12 无记录")
// and its tool tip, the day's numbers.
QString day_cell_name(const history::day_cell& day);
QString day_cell_tip(const history::day_cell& day);

// An uptime as the overview shows it: "99.5%", or "—" where no cycle ran.
QString uptime_text(const history::uptime& u);

// The bar of the last days, a row per guard and a column per day. Each cell's words and colour are
// made when a view asks for them, so a refresh of many guards costs no more than their days.
class day_bar_model : public QAbstractTableModel {
    Q_OBJECT

  public:
    using QAbstractTableModel::QAbstractTableModel;

    // Each row's days, oldest first, and its header (the guard's server and service).
    void set_rows(std::vector<std::vector<history::day_cell>> rows, QStringList headers);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    std::vector<std::vector<history::day_cell>> rows_;
    QStringList headers_;
    int columns_ = 0;
};

class overview_window : public QWidget {
    Q_OBJECT

  public:
    static constexpr int days_shown = 90;

    explicit overview_window(guard_windows& windows, QWidget* parent = nullptr);

    // Reads every guard's snapshot and the history database again, now.
    void refresh();
    // Shows these guards, one row each, with what the history database holds of them at `now`.
    void show_guards(const std::vector<guard_snapshot>& guards, date_time now);

    QTableWidget& guards_table() { return *table_; }
    QTableView& days_table() { return *days_; }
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
    QTableView* days_ = nullptr;
    day_bar_model* bar_ = nullptr;
    QStringList files_;
    QStringList names_;  // each row's server and service
    QMenuBar* menu_bar_ = nullptr;
    QTableView* last_focused_ = nullptr;
    QTimer later_;
    QElapsedTimer since_;  // since the last refresh
    // The history is written by its own thread just after a guard changes: one more look a second
    // later picks up what the first one was too early for.
    bool look_again_ = false;
};

}  // namespace vorn
