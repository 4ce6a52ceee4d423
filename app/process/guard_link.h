#pragma once

#include "engine/guard_command.h"
#include "engine/guard_object.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace vorn {

class local_socket;

// The link between the process that runs the guards and a desktop that shows them, on the
// hand-over's user-only local socket: after the request word "attach", one JSON object per line,
// each with the protocol's version "v". The runner sends every guard's snapshot when a view
// attaches and again whenever it changes; the view sends commands. A line longer than
// link_longest_line, one that is not such an object, or one of a kind or version this side does
// not know is dropped with a log line; the link goes on.
inline constexpr int link_version = 1;
inline constexpr qsizetype link_longest_line = 256 * 1024;
// What the runner holds unsent for one view before it lets that view go.
inline constexpr qint64 link_most_unsent = 16 * 1024 * 1024;

struct link_message {
    enum class kind { snapshot, command };
    kind what = kind::snapshot;
    QString file;  // the guard's settings file
    guard_snapshot snapshot;
    guard_command command;
};

// One line, its line break included. A snapshot goes without the password.
QByteArray encode_snapshot_message(const guard_snapshot& snapshot);
QByteArray encode_command_message(const guard_command& command);

// A line without its line break; nothing, with `why` set, when it is to be dropped.
std::optional<link_message> decode_link_message(const QByteArray& line, QString* why);

// Cuts what arrives into lines, at most link_longest_line each: the bytes of a longer one are
// thrown away up to its end, and the line is reported dropped.
class link_lines {
  public:
    // Complete lines from `bytes` and what came before; `dropped` counts the oversized ones.
    QList<QByteArray> take(const QByteArray& bytes, int* dropped);

  private:
    QByteArray pending_;
    bool skipping_ = false;  // inside an oversized line: everything up to its end goes
};

// One attached view, as the runner sees it: commands in, snapshots out. The socket is its own.
class link_session : public QObject {
    Q_OBJECT

  public:
    using command_handler = std::function<void(const guard_command&)>;
    using log_handler = std::function<void(const QString&)>;
    // `first` is what came after the request word on the socket already.
    link_session(local_socket* socket, const QByteArray& first, command_handler on_command,
                 log_handler log, QObject* parent = nullptr);
    void send(const QByteArray& line);
    bool connected() const;
    // Bytes from the view: each whole line is one message.
    void feed(const QByteArray& bytes);

  signals:
    void ended();

  private:
    QPointer<local_socket> socket_;
    link_lines lines_;
    command_handler on_command_;
    log_handler log_;
};

// Every view attached to this process: each gets every guard's snapshot at once and every change
// after it. Commands go to `on_command`.
class link_hub : public QObject {
    Q_OBJECT

  public:
    using snapshots_source = std::function<QList<const guard_snapshot*>()>;
    link_hub(snapshots_source all, link_session::command_handler on_command,
             link_session::log_handler log, QObject* parent = nullptr);
    // Takes `socket` (a request "attach" on the hand-over socket) as a view.
    void attach(local_socket* socket, const QByteArray& first);
    void broadcast(const guard_snapshot& snapshot);
    int attached() const { return static_cast<int>(sessions_.size()); }

  private:
    snapshots_source all_;
    link_session::command_handler on_command_;
    link_session::log_handler log_;
    QList<QPointer<link_session>> sessions_;
};

// The view's end: attaches to the process that listens in `dir`, hands each snapshot to
// `snapshot_arrived` and sends commands. `lost` says once that the process went away.
class link_client : public QObject {
    Q_OBJECT

  public:
    explicit link_client(QObject* parent = nullptr);
    ~link_client() override;
    // Connects and asks to attach; false (and `why`) when nobody listens there.
    bool attach(const QString& dir, QString* why, int wait_ms = 3000);
    void send(const guard_command& command);
    bool connected() const;
    // The latest snapshot of each guard, by file.
    const guard_snapshot* latest(const QString& file) const;

  signals:
    void snapshot_arrived(const vorn::guard_snapshot& snapshot);
    void lost();

  private:
    void read();

    local_socket* socket_ = nullptr;
    link_lines lines_;
    QList<guard_snapshot> latest_;
    bool lost_said_ = false;
};

}  // namespace vorn
