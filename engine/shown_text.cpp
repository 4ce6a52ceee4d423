#include "engine/shown_text.h"

#include "guard/cycle_log.h"
#include "guard/printable_text.h"

#include <QDir>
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

QString log_refusal_notice(const QString& log_path, const cycle_log::refusal& refused) {
    const QString path = QDir::toNativeSeparators(log_path);
    QString what;
    switch (refused.what) {
        case cycle_log::refusal::kind::none:
            return QString();
        case cycle_log::refusal::kind::other_owner:
            what = QStringLiteral("属于另一个用户（uid %1）").arg(refused.owner);
            break;
        case cycle_log::refusal::kind::not_a_file:
            what = QStringLiteral("不是普通文件");
            break;
        case cycle_log::refusal::kind::link:
            what = QStringLiteral("是符号链接（uid %1 所建）").arg(refused.owner);
            break;
    }
    // The log quotes what the server says: written into a file someone else can read, or steer,
    // it would reach them.
    return QStringLiteral("日志文件 %1 %2，不向其中写入；在它移走之前不记日志。").arg(path, what);
}

}  // namespace vorn
