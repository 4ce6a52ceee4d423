/*
 * Shows one guard's history in a window: a chart of login and check times with recovered and
 * failed cycles marked, and a table of its cycles, newest first, which can be filtered by outcome.
 * refresh is the single path for data. It reads outcome counts and cycles for the chosen span from
 * history::reader, refills the outcome filter from the counts, draws every cycle, then hands the
 * filtered, reversed cycles to cycles_model. The filling_ flag keeps the filter's own signals from
 * starting a second refresh while fill_filter rebuilds it. show_history reuses any open window for
 * the same guard file.
 */
#include "app/history/history_window.h"

#include "app/history/history_look.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTableView>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

namespace vorn {
namespace {

// The history counts local time as if it were UTC; the chart's axis wants the real instant.
qint64 chart_ms(std::int64_t time) {
    const QDateTime as_utc = QDateTime::fromSecsSinceEpoch(time, Qt::UTC);
    // QDateTime(date, time) reads the stored fields as local time. For example, a record stamped
    // 08:00 "UTC" in a UTC+8 zone becomes the instant 00:00 UTC, which the chart's axis then
    // labels 08:00.
    return QDateTime(as_utc.date(), as_utc.time()).toMSecsSinceEpoch();
}

// Total time of all the cycle's checks; 0 for a cycle with no checks, which draw treats
// separately.
std::int64_t checks_ms(const history::cycle_record& c) {
    std::int64_t ms = 0;
    for (const history::check_latency& check : c.checks) ms += check.ms;
    return ms;
}

QString text_of(const std::string& s) { return QString::fromStdString(s); }

// The deciding step as the operator knows it; a check of the operator's own keeps its name.
QString deciding_check_text(const std::string& step) {
    // Step codes mapped to the operator-facing names; a step not in this table is shown as
    // recorded.
    static const std::pair<const char*, const char*> known[] = {
        {"login", "登录"},   {"count", "进程计数"}, {"is-active", "服务状态"},
        {"restart", "重启"}, {"checks", "检查项"},
    };
    for (const auto& [code, words] : known) {
        if (step == code) return QString::fromUtf8(words);
    }
    // An empty step means no check decided the cycle and shows as a dash.
    return step.empty() ? QStringLiteral("—") : text_of(step);
}

}  // namespace

void cycles_model::set_cycles(std::vector<history::cycle_record> cycles) {
    // Resetting the whole model makes attached views drop their old rows and selection before the
    // new vector takes their place.
    beginResetModel();
    cycles_ = std::move(cycles);
    endResetModel();
}

int cycles_model::rowCount(const QModelIndex& parent) const {
    // The model is flat: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(cycles_.size());
}

int cycles_model::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columns;
}

QVariant cycles_model::data(const QModelIndex& index, int role) const {
    // Guards against an index left over from before a reset that shrank the vector.
    if (!index.isValid() || index.row() >= static_cast<int>(cycles_.size())) return {};
    const history::cycle_record& c = cycles_[static_cast<std::size_t>(index.row())];
    // The outcome cell gets its level's colour as an icon; the filter combo uses the same colours.
    if (role == Qt::DecorationRole && index.column() == outcome) {
        return level_colour(c.outcome_level);
    }
    if (role == Qt::TextAlignmentRole && index.column() == login) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    // The tooltip repeats the display text, so a cell cut short by the table (word wrap is off)
    // can still be read in full.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
        case time:
            return text_of(history::format_time(c.time));
        case outcome:
            return text_of(c.outcome_text);
        case decided_by:
            return deciding_check_text(c.decided_by);
        case reason:
            return c.reason.empty() ? QStringLiteral("—") : text_of(c.reason);
        case login:
            // A cycle without a login time shows a dash rather than 0 ms.
            return c.login_ms ? QStringLiteral("%1 ms").arg(*c.login_ms) : QStringLiteral("—");
        case restarted:
            return c.restarted ? QStringLiteral("是") : QStringLiteral("否");
        default:
            break;
    }
    return {};
}

QVariant cycles_model::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const titles[] = {"时间", "结果", "判定检查", "原因", "登录耗时", "重启"};
    // The titles follow the column enum's order; a section outside it has no header.
    if (section < 0 || section >= columns) return {};
    return QString::fromUtf8(titles[section]);
}

history_window::history_window(QString guard_file, const QString& who, history_source source,
                               QWidget* parent)
    : QWidget(parent), guard_file_(std::move(guard_file)), source_(std::move(source)) {
    setWindowTitle(QStringLiteral("历史 — ") + who);
    setObjectName(QStringLiteral("历史"));
    auto* layout = new QVBoxLayout(this);

    auto* choices = new QHBoxLayout;
    auto* range_label = new QLabel(QStringLiteral("范围(&R)："), this);
    range_ = new QComboBox(this);
    range_->setAccessibleName(QStringLiteral("范围"));
    range_->addItems({QStringLiteral("24 小时"), QStringLiteral("7 天"), QStringLiteral("30 天")});
    // The buddy lets the &R mnemonic move focus to the range combo; the filter's label does the
    // same with &F.
    range_label->setBuddy(range_);
    auto* filter_label = new QLabel(QStringLiteral("结果(&F)："), this);
    filter_ = new QComboBox(this);
    filter_->setAccessibleName(QStringLiteral("按结果筛选"));
    filter_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    filter_label->setBuddy(filter_);
    choices->addWidget(range_label);
    choices->addWidget(range_);
    choices->addSpacing(fontMetrics().height());
    choices->addWidget(filter_label);
    choices->addWidget(filter_);
    choices->addStretch();
    layout->addLayout(choices);

    chart_ = new QChart;
    chart_->setTitle(QStringLiteral("登录与检查耗时"));
    // The series and axes are children of chart_, and the chart view owns chart_ once it is given
    // the chart.
    login_ = new QLineSeries(chart_);
    login_->setName(QStringLiteral("登录耗时"));
    checks_ = new QLineSeries(chart_);
    checks_->setName(QStringLiteral("检查耗时"));
    recovered_ = new QScatterSeries(chart_);
    recovered_->setName(QStringLiteral("服务曾停止，已拉起"));
    recovered_->setColor(level_colour(history::level::recovered));
    failed_ = new QScatterSeries(chart_);
    failed_->setName(QStringLiteral("失败"));
    failed_->setColor(level_colour(history::level::failed));
    // Marker size follows the font height; the border takes the fill colour so each mark is one
    // solid colour.
    for (QScatterSeries* marks : {recovered_, failed_}) {
        marks->setMarkerSize(fontMetrics().height() * 0.6);
        marks->setBorderColor(marks->color());
    }
    auto* x = new QDateTimeAxis(chart_);
    x->setTitleText(QStringLiteral("时间"));
    auto* y = new QValueAxis(chart_);
    y->setTitleText(QStringLiteral("毫秒"));
    y->setLabelFormat(QStringLiteral("%d"));
    chart_->addAxis(x, Qt::AlignBottom);
    chart_->addAxis(y, Qt::AlignLeft);
    // Each series is bound to both axes; draw later finds them again by orientation.
    for (QXYSeries* s : std::initializer_list<QXYSeries*>{login_, checks_, recovered_, failed_}) {
        chart_->addSeries(s);
        s->attachAxis(x);
        s->attachAxis(y);
    }
    chart_->legend()->setAlignment(Qt::AlignBottom);
    chart_view_ = new QChartView(chart_, this);
    chart_view_->setRenderHint(QPainter::Antialiasing);
    chart_view_->setAccessibleName(QStringLiteral("登录与检查耗时图"));
    chart_view_->setMinimumHeight(fontMetrics().height() * 16);
    layout->addWidget(chart_view_, 3);

    status_ = new QLabel(this);
    status_->setAccessibleName(QStringLiteral("记录概况"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    model_ = new cycles_model(this);
    list_ = new QTableView(this);
    list_->setObjectName(QStringLiteral("检查记录"));
    list_->setAccessibleName(QStringLiteral("检查记录"));
    list_->setModel(model_);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setTabKeyNavigation(false);
    list_->setWordWrap(false);
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setStretchLastSection(false);
    list_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Only the reason column takes the spare width; the others keep what resizeColumnsToContents
    // gives them.
    list_->horizontalHeader()->setSectionResizeMode(cycles_model::reason, QHeaderView::Stretch);
    list_->setMinimumHeight(fontMetrics().height() * 10);
    layout->addWidget(list_, 2);

    // fill_filter clears and refills the filter combo, which emits currentIndexChanged; without
    // the filling_ check each refresh would start another one.
    connect(range_, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    connect(filter_, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_) refresh();
    });
    // Colours are set before the first refresh so the first drawing already follows the palette.
    follow_palette();
    refresh();
    resize(fontMetrics().height() * 60, fontMetrics().height() * 42);
}

void history_window::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Reading again on every show means a window that was hidden and shown again lists cycles
    // recorded in the meantime.
    refresh();
}

void history_window::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A desktop theme change arrives as a palette change; the chart would otherwise keep the old
    // colours.
    if (event->type() == QEvent::PaletteChange) follow_palette();
}

void history_window::follow_palette() {
    // The chart draws itself; its colours come from the desktop's palette like every widget's.
    const QPalette p = palette();
    chart_->setBackgroundBrush(p.color(QPalette::Base));
    chart_->setTitleBrush(p.color(QPalette::Text));
    chart_->legend()->setLabelColor(p.color(QPalette::Text));
    chart_view_->setBackgroundBrush(p.color(QPalette::Window));
    for (QAbstractAxis* axis : chart_->axes()) {
        axis->setLabelsColor(p.color(QPalette::Text));
        axis->setTitleBrush(p.color(QPalette::Text));
        axis->setGridLineColor(p.color(QPalette::Mid));
        axis->setLinePenColor(p.color(QPalette::Mid));
    }
    // Only the two line series follow the palette; the scatter marks keep their level colours.
    login_->setColor(p.color(QPalette::Highlight));
    checks_->setColor(p.color(QPalette::Text));
}

void history_window::fill_filter(const std::vector<history::outcome_count>& counts) {
    // The choice is remembered by its outcome code, not its text, because the text carries a count
    // that changes between refreshes.
    const QString chosen = filter_->currentData().toString();
    filling_ = true;
    filter_->clear();
    std::int64_t all = 0;
    for (const history::outcome_count& o : counts) all += o.cycles;
    // The "all" entry's data is an empty string, which refresh reads as "no filter".
    filter_->addItem(QStringLiteral("全部（%1 次）").arg(all), QString());
    for (const history::outcome_count& o : counts) {
        filter_->addItem(QStringLiteral("%1（%2 次）").arg(text_of(o.outcome_text)).arg(o.cycles),
                         text_of(o.outcome));
        filter_->setItemData(filter_->count() - 1, level_colour(o.outcome_level),
                             Qt::DecorationRole);
    }
    // The outcome chosen stays chosen while it occurs in the span.
    const int kept = filter_->findData(chosen);
    // findData gives -1 when the outcome no longer occurs in the span, and the choice falls back
    // to the "all" entry at 0.
    filter_->setCurrentIndex(std::max(kept, 0));
    filling_ = false;
}

void history_window::refresh() {
    const std::int64_t now = source_.now();
    // The clamp keeps a missing selection (-1) or an index past the table inside
    // history_span_days.
    const int days = history_span_days[std::clamp(range_->currentIndex(), 0, 2)];
    const std::int64_t from = now - days * history::seconds_per_day;
    // The span ends one second past now.
    const std::int64_t to = now + 1;
    const std::string db = source_.database().toStdString();
    const std::string guard = guard_file_.toStdString();
    history::reader reader(db);
    // With no database path nothing is read; the cycles are read only if the counts were, so one
    // failure covers both.
    const auto counts = db.empty() ? std::nullopt : reader.outcome_counts(guard, from, to);
    const auto all = counts ? reader.cycles(guard, from, to) : std::nullopt;
    // Either read failing clears the filter and list and draws empty series over the span, so
    // nothing of an earlier read stays visible.
    if (!counts || !all) {
        fill_filter({});
        model_->set_cycles({});
        draw({}, from, to);
        status_->setText(QStringLiteral(
            "还没有历史记录可读：守护完成第一次检查后这里才会有内容。请稍后再打开。"));
        return;
    }
    // The filter is rebuilt before its current data is read, so a choice that no longer occurs has
    // already fallen back to "all".
    fill_filter(*counts);
    // The chart always shows every cycle in the span; the outcome filter narrows only the list.
    draw(*all, from, to);
    const QString outcome = filter_->currentData().toString();
    std::vector<history::cycle_record> shown;
    // Walking the reader's result backwards puts the newest cycle first, the order cycles_model
    // expects.
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
        if (outcome.isEmpty() || it->outcome == outcome.toStdString()) shown.push_back(*it);
    }
    const std::size_t shown_count = shown.size();
    model_->set_cycles(std::move(shown));
    // Widths are set after the data arrives, so they fit the rows just loaded.
    list_->resizeColumnsToContents();
    if (all->empty()) {
        status_->setText(QStringLiteral("最近 %1没有检查记录。换一个更长的范围再看。")
                             .arg(range_->currentText()));
    } else if (outcome.isEmpty()) {
        status_->setText(QStringLiteral("最近 %1共 %2 次检查，最新的在最上面。")
                             .arg(range_->currentText())
                             .arg(all->size()));
    } else {
        // The outcome's name comes from the first listed row rather than from the filter item,
        // whose text also carries the count.
        status_->setText(
            QStringLiteral("最近 %1共 %2 次检查，列出其中 %3 次“%4”。")
                .arg(range_->currentText())
                .arg(all->size())
                .arg(shown_count)
                .arg(model_->data(model_->index(0, cycles_model::outcome), Qt::DisplayRole)
                         .toString()));
    }
}

void history_window::draw(const std::vector<history::cycle_record>& cycles, std::int64_t from,
                          std::int64_t to) {
    QList<QPointF> login, checks, recovered, failed;
    // Starting at 10 keeps a y range even when there are no cycles or every time is tiny.
    std::int64_t highest = 10;
    for (const history::cycle_record& c : cycles) {
        const auto x = static_cast<qreal>(chart_ms(c.time));
        const std::int64_t took = checks_ms(c);
        // Cycles without a login time leave a gap in the login line instead of a point at 0.
        if (c.login_ms) {
            login.append({x, static_cast<qreal>(*c.login_ms)});
            highest = std::max(highest, *c.login_ms);
        }
        if (!c.checks.empty()) checks.append({x, static_cast<qreal>(took)});
        // A cycle with no checks adds no point to the checks line; its total of 0 cannot raise the
        // highest value.
        highest = std::max(highest, took);
        // The mark sits on the cycle's check time, or on the floor when nothing was checked.
        const QPointF mark{x, static_cast<qreal>(c.checks.empty() ? 0 : took)};
        if (c.outcome_level == history::level::recovered) recovered.append(mark);
        if (c.outcome_level == history::level::failed) failed.append(mark);
    }
    // replace swaps in each series' full point list at once, so the old points are dropped.
    login_->replace(login);
    checks_->replace(checks);
    recovered_->replace(recovered);
    failed_->replace(failed);
    // value(0) yields null when no axis of that orientation exists, and qobject_cast passes null
    // through, so both branches below are skipped.
    auto* x = qobject_cast<QDateTimeAxis*>(chart_->axes(Qt::Horizontal).value(0));
    auto* y = qobject_cast<QValueAxis*>(chart_->axes(Qt::Vertical).value(0));
    if (x != nullptr) {
        x->setRange(QDateTime::fromMSecsSinceEpoch(chart_ms(from)),
                    QDateTime::fromMSecsSinceEpoch(chart_ms(to)));
        // A label every 4 hours, every day of a week, every 5 days of a month.
        const std::int64_t days = (to - from) / history::seconds_per_day;
        x->setFormat(days >= 2 ? QStringLiteral("MM-dd") : QStringLiteral("HH:mm"));
        // Worked spans: 24 hours gives to − from = 86401 s, days = 1, HH:mm and 7 ticks (every 4
        // h); 7 days gives days = 7, MM-dd and 8 ticks (daily); 30 days gives days = 30 and 7
        // ticks (every 5 days).
        x->setTickCount(days >= 2 && days <= 7 ? static_cast<int>(days) + 1 : 7);
    }
    if (y != nullptr) {
        // The 10 % headroom keeps the highest point off the top edge; applyNiceNumbers may then
        // widen the range to round ticks.
        y->setRange(0, static_cast<qreal>(highest) * 1.1);
        y->applyNiceNumbers();
    }
}

history_window* show_history(const history_window_request& request) {
    history_window* window = nullptr;
    // An existing window for the same guard file is reused rather than opening a second one.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* h = qobject_cast<history_window*>(w);
        if (h != nullptr && h->guard_file() == request.guard_file) window = h;
    }
    if (window == nullptr) {
        window = new history_window(request.guard_file, request.who, request.source);
        // Closing deletes the window, so a later request builds a fresh one.
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    // show does nothing to a window that is already visible, so its showEvent rereads only when it
    // was hidden; raise and activate bring it to the front.
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace vorn
