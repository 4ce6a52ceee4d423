#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <string>

namespace vorn {

struct guard_snapshot;

// One guard as `vorn-guard --status` lists it.
struct guard_status_row {
    QString name;     // the settings file's name without ".ini"
    QString server;   // host:port as typed
    QString service;  // the shown name or the unit; "-" for none
    QString state;    // 守护中, 检查中, 已暂停…, 未启动 and why
    QString outcome;  // the last outcome's sentence; 尚未检查 before any
    QString when;     // its date and time; "-" before any
    QString next;     // the next check's date and time; "-" while not armed
    // the last outcome was a failure, refused logins paused the guard, or its restarts stopped
    bool failing = false;

    bool operator==(const guard_status_row&) const = default;
};

guard_status_row status_row_of(const QString& name, const guard_snapshot& snapshot);

// The rows as the running process sends them over its local socket, and back: one line per
// guard, its fields apart by tabs (a tab or line break inside a field becomes a space).
QByteArray encode_status(const QList<guard_status_row>& rows);
QList<guard_status_row> decode_status(const QByteArray& bytes);

// The table on standard output: a heading and one line per guard, columns aligned for a
// terminal (a CJK character takes two cells).
std::string status_table(const QList<guard_status_row>& rows);
// 0 when no guard is failing (one not checked yet is not), 1 when any is.
int status_exit_code(const QList<guard_status_row>& rows);
// When no process answers, as monitoring plugins say "unknown".
inline constexpr int status_nobody_answers = 3;

}  // namespace vorn
