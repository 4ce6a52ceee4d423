#pragma once

// A guard's history: how long its logins and checks took over the chosen span, with the cycles
// that did not find the service running marked, and the list of its cycles, newest first,
// filterable by outcome. Read from the history database whenever it is shown or asked.
// Built into the module vorn-guard-history.so (history_module.cpp); the program opens it through
// open_history_window.

#include "app/history/history_on_demand.h"
#include "history/reader.h"

#include <QAbstractTableModel>
#include <QString>
#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QTableView;

class QChart;
class QChartView;
class QLineSeries;
class QScatterSeries;

namespace vorn {

// The cycles as the list shows them: time, outcome, deciding check, reason, login ms, restart.
class cycles_model : public QAbstractTableModel {
  public:
    enum column { time, outcome, decided_by, reason, login, restarted, columns };
    using QAbstractTableModel::QAbstractTableModel;

    // Newest first.
    void set_cycles(std::vector<history::cycle_record> cycles);
    const std::vector<history::cycle_record>& cycles() const { return cycles_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<history::cycle_record> cycles_;
};

class history_window : public QWidget {
    Q_OBJECT

  public:
    // `guard_file` is the guard's id in the history; `who` names it for the operator; `source`
    // gives the database and the clock at each refresh.
    history_window(QString guard_file, const QString& who, history_source source,
                   QWidget* parent = nullptr);

    const QString& guard_file() const { return guard_file_; }

    // Reads the history again for the chosen span and outcome.
    void refresh();

    QComboBox& range_choice() { return *range_; }
    QComboBox& outcome_filter() { return *filter_; }
    QTableView& cycles_list() { return *list_; }
    QLabel& status() { return *status_; }
    QChartView& chart_view() { return *chart_view_; }
    QLineSeries& login_series() { return *login_; }
    QLineSeries& check_series() { return *checks_; }
    QScatterSeries& recovered_marks() { return *recovered_; }
    QScatterSeries& failed_marks() { return *failed_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void fill_filter(const std::vector<history::outcome_count>& counts);
    void draw(const std::vector<history::cycle_record>& cycles, std::int64_t from, std::int64_t to);
    void follow_palette();

    QString guard_file_;
    history_source source_;
    QComboBox* range_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLabel* status_ = nullptr;
    QTableView* list_ = nullptr;
    cycles_model* model_ = nullptr;
    QChart* chart_ = nullptr;
    QChartView* chart_view_ = nullptr;
    QLineSeries* login_ = nullptr;
    QLineSeries* checks_ = nullptr;
    QScatterSeries* recovered_ = nullptr;
    QScatterSeries* failed_ = nullptr;
    bool filling_ = false;
};

// Shows the history window of the request's guard, raising the one already open.
history_window* show_history(const history_window_request& request);

}  // namespace vorn
