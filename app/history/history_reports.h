#pragma once

// What the history hands on: a CSV file of cycles and the monthly report, a page for the browser.

#include <QString>

#include <cstdint>
#include <functional>

class QWidget;

namespace vorn {

// Exports the cycles of the last `days` days up to now, of the guard of `guard_file` or of every
// guard when it is empty, into a CSV file the operator picks; says in a box how it went.
void export_history_csv(QWidget* parent, const QString& guard_file, int days);

// The name a CSV export suggests: "vorn-guard-history-<who>-YYYYMMDD-HHMMSS.csv" with `who`
// made safe for a file name ("all" for every guard).
QString export_file_name(const QString& who, std::int64_t now);

// Writes the report of the month `month` falls in beside the history database, every guard of
// that month named by `name_of` (given its settings file), and opens it in the browser. Gives
// the file written, or empty after saying in a box why there is none.
QString open_month_report(QWidget* parent, std::int64_t month,
                          const std::function<QString(const QString& guard_file)>& name_of);

}  // namespace vorn
