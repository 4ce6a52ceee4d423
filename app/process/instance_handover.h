#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace vorn {

class local_server;
class local_socket;

// One process per user holds every guard. The first start listens on a local socket in a
// directory only this user can enter; a later start hands its settings file to it and exits.
// A lock file beside the socket, held for the life of the listening process, says whether one is
// alive: the kernel lets it go when that process dies, however it dies, so a socket left behind
// by a killed copy is told from a live one and removed, and of two starts at once only one
// listens.

// The directory of the socket and the lock: $XDG_RUNTIME_DIR when it is a directory of this user
// that nobody else may enter; else `vorn-guard` in this user's cache directory (made private,
// and used only when it is ours and private), since a name in /tmp can be taken first by anyone.
// Where a socket's path there would not fit in a socket address, a directory made with a random
// name in /tmp, private to this user, whose path that cache directory records and which is
// checked on every use. Empty, with `why` set, when none will do. With `make` false nothing is
// made: a place not there yet is empty (no process listens there).
QString handover_directory(QString* why, bool make = true);
// The same choice between a given runtime directory and a given directory of this user's own.
QString choose_handover_directory(const QString& runtime_dir, const QString& own_dir, QString* why,
                                  bool make = true);
// This user's own place: `vorn-guard` in $XDG_CACHE_HOME when that is an absolute path, else in
// ~/.cache; empty when no home is known.
QString handover_own_directory();
// The file in the own place that names the directory in /tmp, where that is used.
QString handover_record_path(const QString& own_dir);

class handover_server;

struct handover_claim {
    enum class outcome {
        listening,    // this process holds the guards: `server` listens
        handed_over,  // the running process took the settings file
        refused,      // the running process answered that it cannot open it (`why`)
        no_answer,    // a process holds the lock but never answered within the wait (`why`)
        unavailable,  // no private place for the socket, or listening failed (`why`)
        nobody,       // hand_over_only: no process holds the guards
        engine_runs,  // a process without a window runs the guards (`why` says so to the operator)
    };
    outcome what = outcome::unavailable;
    QString why;
    std::unique_ptr<handover_server> server;
};

// Hands `settings_file` (absolute; empty for the receiver's default file) to the process that
// listens in `dir`, or becomes that process. A start that finds the lock held but nobody
// listening (the holder is starting, or closing down and saving) tries again until `wait_ms`
// have passed; a process that took the request has `answer_ms` to answer it.
handover_claim claim_or_hand_over(const QString& dir, const QString& settings_file,
                                  int wait_ms = 15000, int answer_ms = 15000);
// The same hand-over for a start that could not hold the guards itself (it has no display): it
// never listens, and where no process holds the lock it gives `nobody`, leaving no socket or lock
// file behind.
handover_claim hand_over_only(const QString& dir, const QString& settings_file, int wait_ms = 15000,
                              int answer_ms = 15000);

// Becomes the listening process without handing anything over: `refused` when another process
// holds the guards already.
handover_claim listen_only(const QString& dir);

// The rows of encode_status from the process that listens in `dir`; nothing when none answers
// within `answer_ms`.
std::optional<QByteArray> ask_status(const QString& dir, int answer_ms = 5000);
// Tells the process that listens in `dir` to put the guard of `settings_file` in maintenance for
// `minutes` from now (0 ends it). Never listens: `nobody` where no process holds the guards.
handover_claim hand_over_maintenance(const QString& dir, const QString& settings_file, int minutes,
                                     int wait_ms = 15000, int answer_ms = 15000);

// The listening end. Each request names one settings file; `open` is called with it on this
// thread and gives why it could not be opened, or empty once its window is open or raised.
// Connections from another user are closed unread. Whoever connects gets little: a request not
// finished within `request_ms` is dropped, at most `most_open` unfinished ones are kept (a new
// one drops the oldest), and when accepting fails (no descriptor left, which makes the server
// stop and remove its socket) it listens again on the same path.
class handover_server : public QObject {
    Q_OBJECT

  public:
    using open_handler = std::function<QString(const QString& settings_file)>;
    // A process without a window answers a start: `engine` true tells it that this process runs
    // the guard (`why` says so to the operator), false with `why` empty that it took the file,
    // and false with `why` set that it refused it.
    struct open_answer {
        bool engine = false;
        QString why;
    };
    using engine_open_handler = std::function<open_answer(const QString& settings_file)>;
    using status_handler = std::function<QByteArray()>;
    static constexpr int request_ms = 2000;
    static constexpr int most_open = 32;

    handover_server(std::unique_ptr<local_server> server, int lock_fd);
    ~handover_server() override;
    handover_server(const handover_server&) = delete;
    handover_server& operator=(const handover_server&) = delete;

    void set_handler(open_handler open) { open_ = std::move(open); }
    void set_engine_handler(engine_open_handler open) { engine_open_ = std::move(open); }
    void set_status_handler(status_handler status) { status_ = std::move(status); }
    // A maintenance request: the file and its minutes (0 ends it); why it failed, or empty.
    using maintain_handler = std::function<QString(const QString& settings_file, int minutes)>;
    void set_maintain_handler(maintain_handler maintain) { maintain_ = std::move(maintain); }
    // A view that attaches (guard_link.h): the socket, now the handler's, and the bytes that
    // came after the request.
    using attach_handler = std::function<void(local_socket* socket, const QByteArray& first)>;
    void set_attach_handler(attach_handler attach) { attach_ = std::move(attach); }
    QString socket_path() const { return path_; }
    // Stops listening and removes the socket; the lock goes with the object.
    void close();

  private:
    struct unfinished {
        local_socket* socket;
        QDeadlineTimer deadline;
        QByteArray received;
    };

    void accept_all();
    void take(local_socket* socket);
    void drop(local_socket* socket);
    void forget(local_socket* socket);
    // Drops requests out of time, and listens again where accepting failed.
    void sweep();

    std::unique_ptr<local_server> server_;
    QString path_;
    int lock_fd_ = -1;
    bool closed_ = false;
    open_handler open_;
    engine_open_handler engine_open_;
    status_handler status_;
    maintain_handler maintain_;
    attach_handler attach_;
    QList<unfinished> unfinished_;  // oldest first
    QTimer sweep_timer_;
};

// The socket's and the lock's file names in the handover directory.
QString handover_socket_path(const QString& dir);
QString handover_lock_path(const QString& dir);

}  // namespace vorn
