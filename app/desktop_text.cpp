#include "app/desktop_text.h"

#include "guard/cycle_log.h"
#include "guard/printable_text.h"

#include <QStringList>

namespace vorn {

QString text_of(const std::string& utf8) { return QString::fromStdString(utf8); }

QString shown(std::string_view utf8) {
    return QString::fromStdString(printable_text(utf8, cycle_log::max_line_bytes));
}

QString shown_lines(const QString& text) {
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) line = shown(line.toStdString());
    return lines.join(u'\n');
}

}  // namespace vorn
