/*
 * Turns a guard's snapshot into one status row, carries rows over the local socket as
 * tab-separated UTF-8 lines, and prints them as an aligned terminal table with an exit code. The
 * running process calls status_row_of for each guard and sends the result of encode_status. The
 * asking side rebuilds the rows with decode_status and hands them to status_table and
 * status_exit_code. The encoded field order is fixed by fields_of and must match the order in
 * which decode_status reads the fields back.
 */
#include "engine/guard_status.h"

#include "engine/guard_object.h"

#include <QStringList>

#include <algorithm>
#include <array>

namespace vorn {
namespace {

// On the wire a row has the seven shown columns plus the failing flag as "1" or "0"; a decoded
// line with any other field count is dropped.
constexpr int field_count = 8;

// A tab or line break would split a field or a row once encoded, so each becomes a space; every
// other character stays as it is.
QString one_line(QString text) {
    for (QChar& c : text) {
        if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
    }
    return text;
}

// Terminal cells of one character: the wide East Asian ranges take two.
int cells_of(char32_t c) {
    // Any code point outside these ranges, combining marks included, counts as one cell.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// Counts over UCS-4, so a character held as a surrogate pair in QString counts once: "名称" gives 4
// cells, "web1" also 4.
int cells_of(const QString& text) {
    int cells = 0;
    for (const char32_t c : text.toUcs4()) cells += cells_of(c);
    return cells;
}

// This order is the wire order; decode_status reads f[0] to f[7] into the struct in the same
// order, so the two must change together.
std::array<QString, field_count> fields_of(const guard_status_row& r) {
    return {r.name,    r.server, r.service, r.state,
            r.outcome, r.when,   r.next,    r.failing ? QStringLiteral("1") : QStringLiteral("0")};
}

}  // namespace

guard_status_row status_row_of(const QString& name, const guard_snapshot& s) {
    guard_status_row row;
    row.name = name;
    row.server = s.fields.ip.isEmpty() ? QStringLiteral("-") : s.fields.ip + u':' + s.fields.port;
    row.service = !s.service_name.isEmpty()   ? s.service_name
                  : !s.watched_unit.isEmpty() ? s.watched_unit
                                              : QStringLiteral("-");
    // The first true case wins: a running check outranks a pause, a pause outranks spent restarts,
    // and only then does a set next check mean armed. The not-started reason shows only when none
    // of these apply.
    if (s.busy) {
        row.state = QStringLiteral("检查中");
    } else if (s.paused) {
        row.state = QStringLiteral("已暂停：登录多次被拒绝，需重新开始");
    } else if (s.restarts_stopped) {
        row.state = QStringLiteral("自动重启已停止：重启次数已用完，需人工处理后立即检查");
    } else if (s.next_check != 0) {
        row.state =
            s.counting ? QStringLiteral("守护中") : QStringLiteral("守护中（倒计时已停止）");
    } else if (!s.not_started.isEmpty()) {
        row.state = s.not_started;
    } else {
        row.state = QStringLiteral("未启动");
    }
    // The newest history line: "YYYY-MM-DD HH:MM:SS <sentence>".
    constexpr qsizetype stamp = 19;
    // A line no longer than the 19-character stamp holds no sentence, so it reads as not checked
    // yet; mid(stamp + 1) skips the blank after the stamp.
    if (!s.history.isEmpty() && s.history.front().size() > stamp) {
        row.when = s.history.front().left(stamp);
        row.outcome = s.history.front().mid(stamp + 1);
    } else {
        row.when = QStringLiteral("-");
        row.outcome = QStringLiteral("尚未检查");
    }
    // A next_check of 0 means the guard is not armed.
    row.next = s.next_check != 0 ? QString::fromStdString(format_date_time(s.next_check))
                                 : QStringLiteral("-");
    // Spent restarts leave the service to the operator: that is a failure to report, also while
    // the checks that go on find it healthy for now.
    row.failing = s.paused || s.restarts_stopped || s.last_success == false;
    return row;
}

QByteArray encode_status(const QList<guard_status_row>& rows) {
    QByteArray bytes;
    for (const guard_status_row& r : rows) {
        QStringList fields;
        for (const QString& f : fields_of(r)) fields << one_line(f);
        bytes += fields.join(u'\t').toUtf8() + '\n';
    }
    return bytes;
}

QList<guard_status_row> decode_status(const QByteArray& bytes) {
    QList<guard_status_row> rows;
    // The newline after the last row leaves an empty final piece; its single field fails the count
    // check and is skipped, like any malformed line.
    for (const QByteArray& line : bytes.split('\n')) {
        const QStringList f = QString::fromUtf8(line).split(u'\t');
        if (f.size() != field_count) continue;
        // Any flag text other than "1" reads as not failing.
        rows.append({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7] == QStringLiteral("1")});
    }
    return rows;
}

std::string status_table(const QList<guard_status_row>& rows) {
    // The failing flag is not a column, hence one fewer than field_count.
    QList<std::array<QString, field_count - 1>> lines;
    lines.append({QStringLiteral("名称"), QStringLiteral("服务器"), QStringLiteral("服务"),
                  QStringLiteral("状态"), QStringLiteral("上次结果"), QStringLiteral("时间"),
                  QStringLiteral("下次检查")});
    for (const guard_status_row& r : rows) {
        lines.append({r.name, r.server, r.service, r.state, r.outcome, r.when, r.next});
    }
    // Widths are in terminal cells and measured over the heading and the rows together, so the
    // heading lines up with the data.
    std::array<int, field_count - 1> widths{};
    for (const auto& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], cells_of(line[i]));
    }
    std::string out;
    for (const auto& line : lines) {
        QString text;
        // Each column but the last is padded to its width plus two blanks: with width 6, "web1" (4
        // cells) is followed by 6 - 4 + 2 = 4 blanks.
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            // The last column is not padded: no trailing blanks.
            if (i + 1 < line.size()) text += QString(widths[i] - cells_of(line[i]) + 2, u' ');
        }
        out += text.toStdString() + '\n';
    }
    // The heading is printed even with no rows, and the note follows it.
    if (rows.isEmpty()) out += "（没有守护）\n";
    return out;
}

// Only the failing flag counts; the state text is not looked at.
int status_exit_code(const QList<guard_status_row>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const guard_status_row& r) { return r.failing; })
               ? 1
               : 0;
}

}  // namespace vorn
