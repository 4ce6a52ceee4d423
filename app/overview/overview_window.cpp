/*
 * Shows every open guard at once in two views. The upper table has one row per guard, giving its
 * state, address, service, next check, last outcome, uptimes, restarts and alerts. The bar below
 * it gives each guard one row of days_shown day cells through day_bar_model. refresh takes a
 * snapshot from each window's guard_object, and show_guards joins those snapshots with one read of
 * the history database, keyed by settings file. Changes from any guard, and windows opening or
 * closing, go through refresh_soon, which limits refreshes to one a second. files_ and names_ hold
 * each row's settings file and name, and every row action indexes them by row, so both views keep
 * the order of windows_.windows().
 */
#include "app/overview/overview_window.h"

#include "app/history/history_on_demand.h"
#include "app/history/history_reports.h"
#include "app/tray/guards_tray.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "engine/guard_object.h"
#include "engine/guard_seams.h"
#include "engine/history_recorder.h"
#include "history/report.h"

#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace vorn {
namespace {

// Column indexes of the guard table, in the order of the header labels set in the constructor;
// columns is their count, used for the table's size and the width sum.
enum column {
    state,
    server,
    service,
    next_check,
    last_outcome,
    last_time,
    up_24h,
    up_7d,
    up_30d,
    restarts,
    alerts,
    columns
};

// Rows a table shows before it scrolls.
constexpr int most_rows_shown = 12;

// Keeps the first ten characters of the formatted start of the day, the part a day cell is named
// by.
QString day_text(std::int64_t day) {
    return QString::fromStdString(history::format_time(history::day_start(day))).left(10);
}

// Running, paused and maintenance are tested first and in that order, so a running guard in
// maintenance shows 检查中. Only then does look_of decide, and idle falls through to 待运行.
QString state_text(const guard_view& v) {
    if (v.running) return QStringLiteral("检查中");
    if (v.paused) return QStringLiteral("已暂停");
    if (v.maintenance_until != 0) return QStringLiteral("维护中");
    switch (look_of(v)) {
        case guard_look::failed:
            return QStringLiteral("失败");
        case guard_look::muted:
            return QStringLiteral("告警暂停");
        case guard_look::counting:
            return QStringLiteral("守护中");
        case guard_look::idle:
            break;
    }
    return QStringLiteral("待运行");
}

// A missing time reads as a dash rather than 0 ms, so a day without logins is not taken for one
// with instant logins.
QString ms_text(const std::optional<std::int64_t>& ms) {
    return ms ? QStringLiteral("%1 ms").arg(*ms) : QStringLiteral("—");
}

// Every cell is selectable but not editable, so activating a row opens the guard instead of an
// editor.
QTableWidgetItem* item(const QString& text) {
    auto* it = new QTableWidgetItem(text);
    it->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return it;
}

}  // namespace

// The looks that mean something get fixed colours; idle takes the palette's Mid colour so it
// follows the theme, which is why changeEvent refreshes on a palette change.
QColor look_colour(guard_look look, const QPalette& palette) {
    switch (look) {
        case guard_look::failed:
            return QColor(214, 40, 40);
        case guard_look::muted:
            return QColor(230, 140, 20);
        case guard_look::counting:
            return QColor(46, 160, 67);
        case guard_look::idle:
            break;
    }
    return palette.color(QPalette::Mid);
}

QColor state_colour(const guard_view& view, const QPalette& palette) {
    // A guard in maintenance was put there on purpose: neither failed nor guarding as usual.
    if (!view.running && !view.paused && view.maintenance_until != 0) return QColor(50, 115, 200);
    return look_colour(look_of(view), palette);
}

QString day_cell_name(const history::day_cell& day) {
    if (day.cycles == 0) return day_text(day.day) + QStringLiteral(" 无记录");
    return day_text(day.day) + u' ' + QString::fromStdString(day.worst_text);
}

QString day_cell_tip(const history::day_cell& day) {
    if (day.cycles == 0) return day_text(day.day) + QStringLiteral("\n这一天没有检查");
    QString tip = day_text(day.day) + QStringLiteral("\n检查 %1 次，正常 %2 次，重启 %3 次")
                                          .arg(day.cycles)
                                          .arg(day.healthy)
                                          .arg(day.restarts);
    // One line per outcome with its count, in the order the history reader gives them.
    for (const history::outcome_count& o : day.outcomes) {
        tip += u'\n' + QString::fromStdString(o.outcome_text) +
               QStringLiteral("：%1 次").arg(o.cycles);
    }
    tip += QStringLiteral("\n登录耗时 中位 %1，95%% %2，最长 %3")
               .arg(ms_text(day.login_p50), ms_text(day.login_p95), ms_text(day.login_max));
    return tip;
}

QString uptime_text(const history::uptime& u) {
    const std::optional<double> f = u.fraction();
    if (!f) return QStringLiteral("—");
    // Never rounded up to 100% while a cycle failed.
    const double per_mille = std::floor(*f * 1000.0);
    // Example: 0.99987 gives 999 per mille, shown as 99.9%, where ordinary rounding would show
    // 100.0%.
    return QString::number(per_mille / 10.0, 'f', 1) + u'%';
}

// The model is reset as a whole. The column count is the longest row's length, and data returns
// nothing for cells a shorter row lacks.
void day_bar_model::set_rows(std::vector<std::vector<history::day_cell>> rows,
                             QStringList headers) {
    beginResetModel();
    rows_ = std::move(rows);
    headers_ = std::move(headers);
    columns_ = 0;
    for (const auto& row : rows_) columns_ = std::max(columns_, static_cast<int>(row.size()));
    endResetModel();
}

int day_bar_model::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int day_bar_model::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columns_;
}

// Only the accessible name, the tip or description, and the background are answered; there is no
// DisplayRole, so cells show colour and no text.
QVariant day_bar_model::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    if (index.column() >= static_cast<int>(row.size())) return {};
    const history::day_cell& day = row[static_cast<std::size_t>(index.column())];
    switch (role) {
        case Qt::AccessibleTextRole:
            return day_cell_name(day);
        case Qt::ToolTipRole:
        case Qt::AccessibleDescriptionRole:
            // The tool tip the mouse shows is what a screen reader reads.
            return day_cell_tip(day);
        case Qt::BackgroundRole:
            // A day without cycles keeps the palette's colour.
            if (day.cycles > 0) return QBrush(level_colour(day.worst));
            return {};
        default:
            return {};
    }
}

// Only vertical headers carry text: the row names, one "server service" per guard, in the same
// order as the guard table.
QVariant day_bar_model::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Vertical && role == Qt::DisplayRole && section >= 0 &&
        section < headers_.size()) {
        return headers_[section];
    }
    return {};
}

Qt::ItemFlags day_bar_model::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// Builds both views, wires their activation and context menus to the row actions, watches the
// windows already open and those opened later, then fills everything once.
overview_window::overview_window(guard_windows& windows, QWidget* parent)
    : QWidget(parent), windows_(windows) {
    setWindowTitle(QStringLiteral("总览"));
    setObjectName(QStringLiteral("总览"));
    auto* layout = new QVBoxLayout(this);

    table_ = new QTableWidget(0, columns, this);
    table_->setObjectName(QStringLiteral("守护列表"));
    table_->setAccessibleName(QStringLiteral("守护"));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("状态"), QStringLiteral("服务器"), QStringLiteral("服务"),
         QStringLiteral("下次检查"), QStringLiteral("上次结果"), QStringLiteral("结果时间"),
         QStringLiteral("24 小时"), QStringLiteral("7 天"), QStringLiteral("30 天"),
         QStringLiteral("7 天重启"), QStringLiteral("告警")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Tab moves on to the next control instead of from cell to cell, so the keyboard can leave the
    // table.
    table_->setTabKeyNavigation(false);

    auto* caption = new QLabel(
        QStringLiteral("最近 %1 天（每格一天，颜色为当天最差的结果）").arg(days_shown), this);
    days_ = new QTableView(this);
    bar_ = new day_bar_model(days_);
    days_->setModel(bar_);
    days_->setObjectName(QStringLiteral("每日结果"));
    days_->setAccessibleName(QStringLiteral("最近 %1 天").arg(days_shown));
    caption->setBuddy(days_);
    days_->horizontalHeader()->hide();
    // A minimum section size of 1 lets the day columns shrink to cell, which show_guards derives
    // from the font.
    days_->horizontalHeader()->setMinimumSectionSize(1);
    days_->setSelectionMode(QAbstractItemView::SingleSelection);
    days_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    days_->setShowGrid(false);
    days_->setTabKeyNavigation(false);
    days_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    layout->addWidget(table_);
    layout->addWidget(caption);
    layout->addWidget(days_);
    add_menus();

    // Both views get the same handling. Activating a row opens the guard's window, and a right
    // click makes that cell current and shows the row menu. Whichever view's current cell changed
    // last is the one current_row reads.
    for (QTableView* t : {static_cast<QTableView*>(table_), days_}) {
        connect(t, &QAbstractItemView::activated, this,
                [this](const QModelIndex& index) { open_row(index.row()); });
        t->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(t, &QWidget::customContextMenuRequested, this, [this, t](const QPoint& at) {
            const QModelIndex index = t->indexAt(at);
            if (!index.isValid()) return;
            t->setCurrentIndex(index);
            QMenu* menu = row_menu(index.row());
            // A new menu is made for each right click and deletes itself when it closes.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(t->viewport()->mapToGlobal(at));
        });
        connect(t->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this, t] { last_focused_ = t; });
    }
    // later_ fires once to run the refresh that refresh_soon put off.
    later_.setSingleShot(true);
    connect(&later_, &QTimer::timeout, this, [this] { refresh(); });
    // Windows already open are watched here and those opened later through window_opened; a
    // closing window only schedules a refresh.
    for (main_window* w : windows_.windows()) watch(w);
    connect(&windows_, &guard_windows::window_opened, this, [this](main_window* w) {
        watch(w);
        refresh_soon();
    });
    connect(&windows_, &guard_windows::window_closed, this, [this] { refresh_soon(); });
    refresh();
}

void overview_window::add_menus() {
    menu_bar_ = new QMenuBar(this);
    layout()->setMenuBar(menu_bar_);
    QMenu* guard = menu_bar_->addMenu(QStringLiteral("守护(&G)"));
    guard->addAction(QStringLiteral("打开窗口(&O)"), this, [this] { open_row(current_row()); });
    QAction* history = guard->addAction(QStringLiteral("历史(&H)…"), this,
                                        [this] { open_history(current_row()); });
    history->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    // The guard menu's actions are enabled each time it opens, and only while a row is current.
    connect(guard, &QMenu::aboutToShow, this, [this, guard] {
        for (QAction* a : guard->actions()) a->setEnabled(current_row() >= 0);
    });

    QMenu* reports = menu_bar_->addMenu(QStringLiteral("报告(&R)"));
    QMenu* csv = reports->addMenu(QStringLiteral("导出 CSV(&E)…"));
    // One export per span in history_span_days, and a span of 1 is labelled as 24 hours; the empty
    // file name is what this menu passes for all guards.
    for (const int days : history_span_days) {
        csv->addAction(days == 1 ? QStringLiteral("全部守护最近 24 小时…")
                                 : QStringLiteral("全部守护最近 %1 天…").arg(days),
                       this, [this, days] { export_history_csv(this, QString(), days); });
    }
    QMenu* months = reports->addMenu(QStringLiteral("月度报告(&M)…"));
    // The months the day summaries still cover, newest first; made when the menu opens.
    connect(months, &QMenu::aboutToShow, this, [this, months] {
        months->clear();
        // Thirteen months from the current one back. month_start(month - 1) steps to the month
        // holding the moment just before this month's start.
        std::int64_t month = history::month_start(guard_seams().now());
        for (int i = 0; i < 13; ++i) {
            months->addAction(
                QString::fromStdString(history::month_name(month)), this, [this, month] {
                    open_month_report(this, month,
                                      [this](const QString& file) { return name_of(file); });
                });
            month = history::month_start(month - 1);
        }
    });
}

// A file among the rows gets the name shown for it; any other file falls back to its file name.
QString overview_window::name_of(const QString& guard_file) const {
    const qsizetype at = files_.indexOf(guard_file);
    if (at >= 0) return names_[at];
    return QFileInfo(guard_file).fileName();
}

// The row comes from whichever view was last used, the table or the bar; -1 when nothing valid is
// current, which every row action rejects.
int overview_window::current_row() const {
    const QTableView* t = last_focused_ != nullptr ? last_focused_ : table_;
    const int row = t->currentIndex().row();
    return row >= 0 && row < files_.size() ? row : -1;
}

QMenu* overview_window::row_menu(int row) {
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("打开窗口(&O)"), this, [this, row] { open_row(row); });
    menu->addAction(QStringLiteral("历史(&H)…"), this, [this, row] { open_history(row); });
    QMenu* csv = menu->addMenu(QStringLiteral("导出 CSV(&E)…"));
    // The file is taken when the menu is made, so an export still names the row clicked even if a
    // refresh reorders the rows before an item is chosen.
    const QString file = row >= 0 && row < files_.size() ? files_[row] : QString();
    for (const int days : history_span_days) {
        csv->addAction(
            days == 1 ? QStringLiteral("最近 24 小时…") : QStringLiteral("最近 %1 天…").arg(days),
            this, [this, file, days] {
                if (!file.isEmpty()) export_history_csv(this, file, days);
            });
    }
    return menu;
}

void overview_window::open_history(int row) {
    if (row < 0 || row >= files_.size()) return;
    open_history_window(files_[row], names_[row], this);
}

void overview_window::watch(main_window* window) {
    // One connection per window; every change of that guard only asks for a refresh, which
    // refresh_soon rations.
    connect(&window->guard(), &guard_object::changed, this, [this] { refresh_soon(); });
}

// Every change sets look_again_; a hidden window only remembers it and refreshes when shown.
// Otherwise refreshes are at least a second apart: a change 300 ms after the last refresh starts
// later_ for 700 ms, and changes meanwhile find it running and add nothing.
void overview_window::refresh_soon() {
    look_again_ = true;
    if (!isVisible() || later_.isActive()) return;
    // Before the first refresh since_ is invalid and counts as a full second waited.
    const qint64 waited = since_.isValid() ? since_.elapsed() : 1000;
    if (waited >= 1000) {
        refresh();
    } else {
        later_.start(static_cast<int>(1000 - waited));
    }
}

void overview_window::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown just after it was made (or refreshed) and nothing changed since: what it shows is
    // still true, and reading every guard's history twice would only double the wait.
    if (since_.isValid() && since_.elapsed() < 1000 && !look_again_ && !later_.isActive()) return;
    refresh();
}

void overview_window::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The cells without cycles and the idle state take the palette's colours.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) refresh();
}

void overview_window::open_row(int row) {
    if (row < 0 || row >= files_.size()) return;
    windows_.open_or_raise(files_[row]);
}

void overview_window::refresh() {
    since_.start();
    // If a change was pending, one more refresh follows a second later; a refresh with nothing
    // pending schedules none, so a burst of changes ends once things are quiet.
    if (std::exchange(look_again_, false)) later_.start(1000);
    std::vector<guard_snapshot> guards;
    for (main_window* w : windows_.windows()) guards.push_back(w->guard().snapshot());
    show_guards(guards, guard_seams().now());
}

void overview_window::show_guards(const std::vector<guard_snapshot>& guards, date_time now) {
    // With an empty history path the database is skipped: every guard gets a default overview row
    // and empty day cells.
    const std::string db = history_path().toStdString();
    history::reader reader(db);
    std::map<std::string, history::overview_row> kept;
    // Every guard's days in one read: a connection per guard cost more than the reading.
    std::map<std::string, std::vector<history::day_cell>> days;
    if (!db.empty()) {
        if (const auto rows = reader.overview(now)) {
            for (const history::overview_row& r : *rows) kept[r.guard] = r;
            // Day cells are read only when the overview query returned rows; a failed read leaves
            // the map empty, so the guards fall back to empty_cells below.
            if (!rows->empty()) days = reader.all_day_cells(now, days_shown).value_or(days);
        }
    }

    files_.clear();
    table_->setRowCount(static_cast<int>(guards.size()));
    std::vector<std::vector<history::day_cell>> bar;
    bar.reserve(guards.size());
    QStringList row_names;
    // Each day is half a line of text wide and at least 6 px: a font 20 px high gives 10 px cells.
    const int cell = std::max(6, fontMetrics().height() / 2);
    for (int row = 0; row < static_cast<int>(guards.size()); ++row) {
        const guard_snapshot& s = guards[static_cast<std::size_t>(row)];
        files_.push_back(s.settings_file);
        const guard_view v = view_of(s, now, false);
        // Before an address is typed, the row is named by the settings file's name.
        const QString server =
            s.fields.ip.isEmpty() ? QFileInfo(s.settings_file).fileName() : s.fields.ip;
        const QString service = s.service_name.isEmpty() ? QStringLiteral("—") : s.service_name;
        row_names.push_back(server + u' ' + service);

        auto* st = item(state_text(v));
        st->setData(Qt::DecorationRole, state_colour(v, palette()));
        if (!v.running && !v.paused && v.maintenance_until != 0) {
            const QString until = QStringLiteral("维护至 ") +
                                  mute_end_text(v.maintenance_until, now) +
                                  QStringLiteral("（本机时间）：只检查，不重启，不告警");
            st->setToolTip(until);
            st->setData(Qt::AccessibleDescriptionRole, until);
        }
        table_->setItem(row, state, st);
        table_->setItem(row, column::server, item(server));
        table_->setItem(row, column::service, item(service));
        table_->setItem(
            row, next_check,
            item(s.next_check == 0 ? QStringLiteral("—")
                                   : QString::fromStdString(format_date_time(s.next_check))));
        // A history line is "YYYY-MM-DD HH:MM:SS <sentence>[ — <why>]": the sentence in the
        // cell, why in its tool tip.
        const QString last = s.history.isEmpty() ? QString() : s.history.first();
        // Skips the 19-character timestamp and the space after it; left(19) below shows the
        // timestamp. Without " — ", left(-1) keeps the whole sentence, and the tool tip gets what
        // follows the 3-character separator.
        const QString said = last.mid(20);
        const qsizetype why_at = said.indexOf(QStringLiteral(" — "));
        auto* outcome = item(last.isEmpty() ? QStringLiteral("—") : said.left(why_at));
        if (why_at >= 0) outcome->setToolTip(said.mid(why_at + 3));
        table_->setItem(row, last_outcome, outcome);
        table_->setItem(row, last_time, item(last.isEmpty() ? QStringLiteral("—") : last.left(19)));
        // A guard with no stored overview gets a default row, so its restarts show 0.
        const auto found = kept.find(s.settings_file.toStdString());
        const history::overview_row r =
            found == kept.end() ? history::overview_row{} : found->second;
        table_->setItem(row, up_24h, item(uptime_text(r.last_24h)));
        table_->setItem(row, up_7d, item(uptime_text(r.last_7d)));
        table_->setItem(row, up_30d, item(uptime_text(r.last_30d)));
        table_->setItem(row, restarts, item(QString::number(r.restarts_7d)));
        table_->setItem(row, alerts,
                        item(v.muted_until == 0
                                 ? QStringLiteral("开启")
                                 : QStringLiteral("暂停至 ") + mute_end_text(v.muted_until, now)));

        const auto guard_days = days.find(s.settings_file.toStdString());
        // A guard without stored days still gets a full row of empty cells, so every bar row spans
        // days_shown days.
        bar.push_back(guard_days == days.end() ? history::reader::empty_cells(now, days_shown)
                                               : std::move(guard_days->second));
    }
    bar_->set_rows(std::move(bar), row_names);
    // names_ stays in row order beside files_ for name_of and open_history.
    names_ = row_names;
    // A cell a day, a line a guard; as tall as its rows up to a dozen, like the table above,
    // beyond that it scrolls. Only the rows in sight are ever drawn.
    const int row_height = fontMetrics().height() + 6;
    days_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    days_->verticalHeader()->setDefaultSectionSize(row_height);
    days_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    days_->horizontalHeader()->setDefaultSectionSize(cell);
    // Example: 3 guards make the bar 3 rows tall; 20 make it 12 tall with a scroll bar.
    const int bar_rows = std::clamp(static_cast<int>(guards.size()), 1, most_rows_shown);
    days_->setFixedHeight(days_->frameWidth() * 2 + row_height * bar_rows + 2);
    const int scroll_bar = static_cast<int>(guards.size()) > bar_rows
                               ? days_->verticalScrollBar()->sizeHint().width()
                               : 0;
    // The scroll bar's width is added to the minimum width so it never covers day cells.
    days_->setMinimumWidth(days_->verticalHeader()->sizeHint().width() + cell * days_shown +
                           days_->frameWidth() * 2 + 2 + scroll_bar);
    table_->resizeColumnsToContents();
    int width = table_->frameWidth() * 2 + 2;
    // The minimum width is the sum of the columns after fitting them to their contents, so no
    // column is cut.
    for (int col = 0; col < columns; ++col) width += table_->columnWidth(col);
    table_->setMinimumWidth(width);
    // As tall as its rows, up to a dozen; beyond that it scrolls.
    const int shown_rows = std::clamp(static_cast<int>(guards.size()), 1, most_rows_shown);
    int height = table_->frameWidth() * 2 + table_->horizontalHeader()->sizeHint().height();
    for (int row = 0; row < shown_rows; ++row) {
        // With no guards, one row's default height is still kept, so the table shows an empty body
        // instead of only its header.
        height += row < table_->rowCount() ? table_->rowHeight(row)
                                           : table_->verticalHeader()->defaultSectionSize();
    }
    table_->setFixedHeight(height + 2);
}

}  // namespace vorn
