#include "app/history/history_reports.h"

#include "app/desktop/platform.h"
#include "engine/guard_seams.h"
#include "engine/history_recorder.h"
#include "history/reader.h"
#include "history/report.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace vorn {
namespace {

constexpr const char* unreadable = "还没有可读的历史记录：守护完成第一次检查后才会有。请稍后再试。";

bool write_file(const QString& path, const std::string& bytes, QString& why) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) &&
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
            static_cast<qint64>(bytes.size()) &&
        file.commit()) {
        return true;
    }
    why = file.errorString();
    return false;
}

}  // namespace

QString export_file_name(const QString& who, std::int64_t now) {
    QString safe = who.isEmpty() ? QStringLiteral("all") : who;
    // Only what every file system takes; the rest of a path or a server name becomes '-'.
    safe.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._]+")), QStringLiteral("-"));
    safe = safe.left(40);
    return QStringLiteral("vorn-guard-history-%1-%2.csv")
        .arg(safe, QString::fromStdString(history::format_time_compact(now)));
}

void export_history_csv(QWidget* parent, const QString& guard_file, int days) {
    const std::int64_t now = guard_seams().now();
    const std::string db = history_path().toStdString();
    history::reader reader(db);
    const auto csv = db.empty() ? std::nullopt
                                : reader.export_csv(guard_file.toStdString(),
                                                    now - days * history::seconds_per_day, now + 1);
    if (!csv) {
        platform().message_box(parent, QString::fromUtf8(unreadable));
        return;
    }
    const QString who = guard_file.isEmpty() ? QString() : QFileInfo(guard_file).completeBaseName();
    const QString suggested = QDir::home().filePath(export_file_name(who, now));
    const QString path = platform().choose_file(parent, QStringLiteral("导出 CSV"), true, suggested,
                                                QStringLiteral("CSV 表格 (*.csv);;所有文件 (*)"));
    if (path.isEmpty()) return;
    QString why;
    if (!write_file(path, *csv, why)) {
        platform().message_box(parent, QStringLiteral("无法写入 %1（%2）。请换一个位置再导出。")
                                           .arg(QDir::toNativeSeparators(path), why));
        return;
    }
    const auto rows = std::count(csv->begin(), csv->end(), '\n') - 1;
    const QString span = days == 1 ? QStringLiteral("24 小时") : QStringLiteral("%1 天").arg(days);
    platform().message_box(parent, QStringLiteral("已导出最近 %1的 %2 次检查到 %3。")
                                       .arg(span)
                                       .arg(rows)
                                       .arg(QDir::toNativeSeparators(path)));
}

QString open_month_report(QWidget* parent, std::int64_t month,
                          const std::function<QString(const QString&)>& name_of) {
    const QString db = history_path();
    history::reader reader(db.toStdString());
    const auto report =
        db.isEmpty() ? std::nullopt
                     : history::read_month(
                           reader, month, guard_seams().now(), [&](const std::string& guard) {
                               return name_of(QString::fromStdString(guard)).toStdString();
                           });
    if (!report) {
        platform().message_box(parent, QString::fromUtf8(unreadable));
        return {};
    }
    const QString dir = QFileInfo(db).absolutePath() + QStringLiteral("/reports");
    const QString path =
        dir +
        QStringLiteral("/report-%1.html").arg(QString::fromStdString(history::month_name(month)));
    QString why = QStringLiteral("无法创建文件夹");
    if (!QDir().mkpath(dir) || !write_file(path, history::month_report_html(*report), why)) {
        platform().message_box(
            parent, QStringLiteral("无法写入月度报告 %1（%2）。请检查这个文件夹能否写入后再试。")
                        .arg(QDir::toNativeSeparators(path), why));
        return {};
    }
    if (!platform().open_file(path)) {
        platform().message_box(
            parent, QStringLiteral(
                        "月度报告已保存到 %1，但没有找到能打开它的浏览器。请用浏览器打开这个文件。")
                        .arg(QDir::toNativeSeparators(path)));
    }
    return path;
}

}  // namespace vorn
