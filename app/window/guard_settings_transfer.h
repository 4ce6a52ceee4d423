#pragma once

// 导出守护设置… and 导入守护设置…: every guard's setup to one file without secrets, and back
// (engine/guard_transfer.h holds the file itself).

#include <QList>
#include <QString>
#include <QStringList>

class QWidget;

namespace vorn {

class guard_windows;
class main_window;

// A guard export covers: conf.ini and every NAME.ini beside it, and the guard of every open
// window, each under its file's name, by name.
struct exported_guard_file {
    QString name;
    QString file;
    main_window* window = nullptr;  // open on it, if any
};
QList<exported_guard_file> guards_to_export(const guard_windows& windows, QStringList* notes);

// Writes the export of every guard to `path`; what the operator is told.
QString export_guards_to(const guard_windows& windows, const QString& path);

// Imports `path`: guards not there yet are made as NAME.ini beside conf.ini and opened; guards
// that are there change only once the operator has confirmed the listed changes (an open one is
// closed, changed and opened again); a new guard without a password in the keyring gets one
// asked for. A file that cannot be taken whole changes nothing. What the operator is told.
QString import_guards_from(guard_windows& windows, const QString& path, QWidget* parent);

// The same with the file chosen by the operator, the result shown in a box.
void export_guard_settings(const guard_windows& windows, QWidget* parent);
void import_guard_settings(guard_windows& windows, QWidget* parent);

}  // namespace vorn
