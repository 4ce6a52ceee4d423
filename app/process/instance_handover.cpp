#include "app/process/instance_handover.h"

#include "app/process/local_socket.h"
#include "engine/settings_location.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <optional>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vorn {
namespace {

// A request is a word, a zero byte, the file's path in the file system's encoding and a zero byte
// (a path holds any byte but zero). The word is "open", or "maintain MINUTES". The answer is one
// line: "ok", or "no" and why.
constexpr char request_word[] = "open";
// "status", a zero byte and another: the answer is "status", a line break and the rows of
// encode_status, then the end of the connection.
constexpr char status_word[] = "status";
constexpr char maintain_word[] = "maintain ";
// "attach", a zero byte and another: the connection stays open as a view's link (guard_link.h).
constexpr char attach_word[] = "attach";
constexpr qsizetype longest_request = 64 * 1024;

QByteArray request_for(const QByteArray& word, const QString& settings_file) {
    QByteArray bytes = word;
    bytes += '\0';
    bytes += QFile::encodeName(settings_file);
    bytes += '\0';
    return bytes;
}

#ifdef Q_OS_UNIX
QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A directory that only this user can enter and change: ours, not a link, no rights for others.
QString private_directory_problem(const QString& dir) {
    struct stat st {};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) return error_text(errno);
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("%1 is not a directory").arg(dir);
    if (st.st_uid != ::geteuid()) {
        return QStringLiteral("%1 belongs to uid %2").arg(dir).arg(st.st_uid);
    }
    if ((st.st_mode & 077) != 0) {
        return QStringLiteral("%1 is open to others (mode %2)")
            .arg(dir)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return QString();
}

// The uid at the other end of a connected local socket.
bool peer_is_this_user(const local_socket& socket) {
#ifdef SO_PEERCRED
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.descriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                     &size) != 0) {
        return false;
    }
    return peer.uid == ::geteuid();
#else
    // Without a way to ask, the private directory and the socket's mode are the only fence.
    Q_UNUSED(socket);
    return true;
#endif
}
#endif

enum class attempt { taken, refused, nobody, silent, engine };

// One request to whoever listens at `path`. `nobody`: no connection, or it ended without an
// answer (the listener was on its way out).
attempt ask(const QString& path, const QByteArray& word, const QString& settings_file,
            int answer_ms, QString* why) {
    local_socket socket;
    if (!socket.connect_to(path, 1000)) return attempt::nobody;
    socket.write(request_for(word, settings_file));
    QByteArray answer;
    const QDeadlineTimer deadline(answer_ms);
    while (!answer.contains('\n')) {
        if (socket.bytes_available() == 0 &&
            !socket.wait_for_ready_read(static_cast<int>(deadline.remainingTime()))) {
            if (socket.connected() && deadline.hasExpired()) {
                *why = QStringLiteral(
                           "the running vorn-guard took the request but did not answer "
                           "within %1 s")
                           .arg(answer_ms / 1000);
                return attempt::silent;
            }
            if (!socket.connected()) return attempt::nobody;
            continue;
        }
        answer += socket.read_all();
        if (answer.size() > longest_request) break;
    }
    answer.truncate(answer.indexOf('\n'));
    if (answer == "ok") return attempt::taken;
    if (answer.startsWith("engine ")) {
        *why = QString::fromUtf8(answer.mid(7));
        return attempt::engine;
    }
    *why = answer.startsWith("no ")
               ? QString::fromUtf8(answer.mid(3))
               : QStringLiteral("the running vorn-guard gave no usable answer");
    return attempt::refused;
}

}  // namespace

QString handover_socket_path(const QString& dir) {
    return dir + QStringLiteral("/vorn-guard.sock");
}
QString handover_lock_path(const QString& dir) { return dir + QStringLiteral("/vorn-guard.lock"); }

QString handover_record_path(const QString& own_dir) {
    return own_dir + QStringLiteral("/socket-directory");
}

#ifdef Q_OS_UNIX
namespace {

// Where a socket can be made: its path, the ending zero byte and one byte more fit in a socket
// address (the margin the chosen places have always had, so none of them moves).
bool socket_path_fits(const QString& dir) {
    return QFile::encodeName(handover_socket_path(dir)).size() + 2 <=
           qsizetype(sizeof(sockaddr_un{}.sun_path));
}

// Makes `dir` and each directory missing above it, private to this user.
QString make_private_path(const QString& dir) {
    const QByteArray path = QFile::encodeName(dir);
    for (qsizetype end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        if (::mkdir(path.left(end).constData(), 0700) != 0 && errno != EEXIST) {
            return QFile::decodeName(path.left(end)) + ": " + error_text(errno);
        }
    }
    return QString();
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// The private directory in /tmp that `own` records; with `make`, made (and recorded) when none
// is recorded yet or the recorded one is gone (/tmp is emptied at boot). One that is there but
// is not ours, not private or a link is refused, not replaced: someone else made it.
QString recorded_directory(const QString& own, bool make, QString* why) {
    const QString record = handover_record_path(own);
    const fd_closer dir{::open(QFile::encodeName(own).constData(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) {
        *why = own + ": " + error_text(errno);
        return QString();
    }
    // Two starts at once read and write the record one after the other, so they agree.
    if (make && ::flock(dir.fd, LOCK_EX) != 0) {
        *why = own + ": " + error_text(errno);
        return QString();
    }
    QByteArray named;
    {
        const fd_closer file{
            ::openat(dir.fd, "socket-directory", O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (file.fd < 0 && errno != ENOENT) {
            *why = record + ": " + error_text(errno);
            return QString();
        }
        char buffer[4096];
        ssize_t got = 0;
        while (file.fd >= 0 && (got = ::read(file.fd, buffer, sizeof buffer)) > 0 &&
               named.size() < 4096) {
            named.append(buffer, got);
        }
    }
    if (named.endsWith('\n')) named.chop(1);
    if (!named.isEmpty()) {
        const QString recorded = QFile::decodeName(named);
        struct stat st {};
        QString problem;
        if (!QDir::isAbsolutePath(recorded) || QDir::cleanPath(recorded) != recorded) {
            problem = recorded + QStringLiteral(" is not a plain absolute path");
        } else if (!socket_path_fits(recorded)) {
            problem = recorded + QStringLiteral(" is too long for a socket");
        } else if (!make || ::lstat(named.constData(), &st) == 0 || errno != ENOENT) {
            problem = private_directory_problem(recorded);
            if (problem.isEmpty()) return recorded;
        }
        if (!problem.isEmpty()) {
            *why = record + QStringLiteral(" names a place that will not do: ") + problem;
            return QString();
        }
        // Gone: made anew below, under a name nobody could know beforehand.
    }
    if (!make) {
        *why = record + QStringLiteral(": none recorded");
        return QString();
    }
    QByteArray made = "/tmp/vorn-guard-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
        *why = QStringLiteral("/tmp: ") + error_text(errno);
        return QString();
    }
    const QByteArray line = made + '\n';
    bool written = false;
    {
        const fd_closer file{::openat(dir.fd, "socket-directory.new",
                                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
        written =
            file.fd >= 0 && ::write(file.fd, line.constData(), size_t(line.size())) == line.size();
    }
    if (!written || ::renameat(dir.fd, "socket-directory.new", dir.fd, "socket-directory") != 0) {
        *why = record + ": " + error_text(errno);
        ::unlinkat(dir.fd, "socket-directory.new", 0);
        ::rmdir(made.constData());
        return QString();
    }
    return QFile::decodeName(made);
}

}  // namespace
#endif

QString choose_handover_directory(const QString& runtime, const QString& own, QString* why,
                                  bool make) {
#ifdef Q_OS_UNIX
    QString runtime_problem = QStringLiteral("XDG_RUNTIME_DIR is not set");
    if (QDir::isAbsolutePath(runtime)) {
        const QString clean = QDir::cleanPath(runtime);
        runtime_problem = private_directory_problem(clean);
        if (runtime_problem.isEmpty() && socket_path_fits(clean)) return clean;
        if (runtime_problem.isEmpty()) {
            runtime_problem = clean + QStringLiteral(" is too long for a socket");
        }
    }
    QString problem = QStringLiteral("no home directory is known");
    QString chosen;
    if (!own.isEmpty()) {
        problem = make ? make_private_path(own) : QString();
        if (problem.isEmpty()) problem = private_directory_problem(own);
        if (problem.isEmpty()) {
            chosen = socket_path_fits(own) ? own : recorded_directory(own, make, &problem);
        }
    }
    if (chosen.isEmpty() && why) *why = runtime_problem + QStringLiteral("; ") + problem;
    return chosen;
#else
    Q_UNUSED(runtime);
    Q_UNUSED(own);
    Q_UNUSED(make);
    if (why) *why = QStringLiteral("one process for all guards is not supported here");
    return QString();
#endif
}

QString handover_own_directory() {
#ifdef Q_OS_UNIX
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!QDir::isAbsolutePath(cache)) {
        QString home = qEnvironmentVariable("HOME");
        if (!QDir::isAbsolutePath(home)) {
            // A process started without a usable HOME: the password database's.
            long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
            QByteArray buffer(size > 0 ? size : 16384, '\0');
            passwd entry{};
            passwd* found = nullptr;
            if (::getpwuid_r(::geteuid(), &entry, buffer.data(), size_t(buffer.size()), &found) ==
                    0 &&
                found != nullptr && found->pw_dir != nullptr) {
                home = QFile::decodeName(found->pw_dir);
            }
        }
        if (!QDir::isAbsolutePath(home)) return QString();
        cache = home + QStringLiteral("/.cache");
    }
    return QDir::cleanPath(cache + QStringLiteral("/vorn-guard"));
#else
    return QString();
#endif
}

QString handover_directory(QString* why, bool make) {
    return choose_handover_directory(qEnvironmentVariable("XDG_RUNTIME_DIR"),
                                     handover_own_directory(), why, make);
}

namespace {

handover_claim reach_running(const QString& dir, const QByteArray& word,
                             const QString& settings_file, int wait_ms, int answer_ms,
                             bool may_listen, bool may_hand_over = true) {
    handover_claim claim;
#ifdef Q_OS_UNIX
    const QString path = handover_socket_path(dir);
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        switch (may_hand_over ? ask(path, word, settings_file, answer_ms, &claim.why)
                              : attempt::nobody) {
            case attempt::taken:
                claim.what = handover_claim::outcome::handed_over;
                return claim;
            case attempt::refused:
                claim.what = handover_claim::outcome::refused;
                return claim;
            case attempt::silent:
                claim.what = handover_claim::outcome::no_answer;
                return claim;
            case attempt::engine:
                claim.what = handover_claim::outcome::engine_runs;
                return claim;
            case attempt::nobody:
                break;
        }
        const int fd = ::open(QFile::encodeName(handover_lock_path(dir)).constData(),
                              O_RDWR | (may_listen ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && !may_listen && errno == ENOENT) {
            claim.what = handover_claim::outcome::nobody;
            return claim;
        }
        if (fd < 0) {
            claim.why = handover_lock_path(dir) + ": " + error_text(errno);
            return claim;
        }
        // Only a look: the shared lock is let go at once, and blocks a start that would listen
        // for no longer than one of its retries.
        if (!may_listen && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::close(fd);
            claim.what = handover_claim::outcome::nobody;
            return claim;
        }
        if (may_listen && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody alive holds the guards: a socket still there was left by a copy that died.
            local_server::remove_stale(path);
            auto server = std::make_unique<local_server>();
            // Taken as they come; more waiting would only hold descriptors.
            server->set_max_pending(8);
            if (!server->listen(path)) {
                claim.why = path + ": " + server->error_text();
                ::close(fd);
                return claim;
            }
            claim.what = handover_claim::outcome::listening;
            claim.server = std::make_unique<handover_server>(std::move(server), fd);
            return claim;
        }
        ::close(fd);
        if (!may_hand_over) {
            claim.what = handover_claim::outcome::refused;
            claim.why = QStringLiteral(
                "another vorn-guard (a desktop start or the service) already runs this user's "
                "guards; quit it first, then start this one again");
            return claim;
        }
        // The holder is starting and not listening yet, or is on its way out.
        if (deadline.hasExpired()) {
            claim.what = handover_claim::outcome::no_answer;
            claim.why = QStringLiteral("another vorn-guard holds %1 but does not listen on %2")
                            .arg(handover_lock_path(dir), path);
            return claim;
        }
        QThread::msleep(50);
    }
#else
    Q_UNUSED(dir);
    Q_UNUSED(word);
    Q_UNUSED(settings_file);
    Q_UNUSED(wait_ms);
    Q_UNUSED(answer_ms);
    Q_UNUSED(may_listen);
    Q_UNUSED(may_hand_over);
    claim.why = QStringLiteral("one process for all guards is not supported here");
    return claim;
#endif
}

}  // namespace

std::optional<QByteArray> ask_status(const QString& dir, int answer_ms) {
#ifdef Q_OS_UNIX
    local_socket socket;
    if (!socket.connect_to(handover_socket_path(dir), 1000)) return std::nullopt;
    socket.write(QByteArray(status_word, sizeof status_word) + '\0');
    QByteArray answer;
    const QDeadlineTimer deadline(answer_ms);
    while (socket.connected() && !deadline.hasExpired()) {
        socket.wait_for_ready_read(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        answer += socket.read_all();
        if (answer.size() > 16 * 1024 * 1024) return std::nullopt;
    }
    answer += socket.read_all();
    if (!answer.startsWith("status\n")) return std::nullopt;
    return answer.mid(7);
#else
    Q_UNUSED(dir);
    Q_UNUSED(answer_ms);
    return std::nullopt;
#endif
}

handover_claim claim_or_hand_over(const QString& dir, const QString& settings_file, int wait_ms,
                                  int answer_ms) {
    return reach_running(dir, request_word, settings_file, wait_ms, answer_ms, true);
}

handover_claim listen_only(const QString& dir) {
    return reach_running(dir, request_word, QString(), 0, 0, true, false);
}

handover_claim hand_over_only(const QString& dir, const QString& settings_file, int wait_ms,
                              int answer_ms) {
    return reach_running(dir, request_word, settings_file, wait_ms, answer_ms, false);
}

handover_claim hand_over_maintenance(const QString& dir, const QString& settings_file, int minutes,
                                     int wait_ms, int answer_ms) {
    return reach_running(dir, maintain_word + QByteArray::number(minutes), settings_file, wait_ms,
                         answer_ms, false);
}

handover_server::handover_server(std::unique_ptr<local_server> server, int lock_fd)
    : server_(std::move(server)), path_(server_->path()), lock_fd_(lock_fd) {
    connect(server_.get(), &local_server::new_connection, this, [this] { accept_all(); });
    connect(&sweep_timer_, &QTimer::timeout, this, [this] { sweep(); });
    sweep_timer_.start(request_ms / 4);
}

handover_server::~handover_server() {
    close();
#ifdef Q_OS_UNIX
    if (lock_fd_ >= 0) ::close(lock_fd_);
#endif
}

void handover_server::close() {
    closed_ = true;
    sweep_timer_.stop();
    // Closing the server removes the socket file as well.
    if (server_->listening()) server_->close();
}

void handover_server::accept_all() {
    while (local_socket* socket = server_->next_pending()) {
        socket->setParent(this);
        connect(socket, &local_socket::disconnected, this, [this, socket] {
            forget(socket);
            socket->deleteLater();
        });
#ifdef Q_OS_UNIX
        if (!peer_is_this_user(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
#endif
        // Idle connections must not use up this process's descriptors: the oldest makes room.
        if (unfinished_.size() >= most_open) drop(unfinished_.front().socket);
        unfinished_.append({socket, QDeadlineTimer(request_ms), QByteArray()});
        connect(socket, &local_socket::ready_read, this, [this, socket] { take(socket); });
        if (socket->bytes_available() > 0) take(socket);
    }
}

void handover_server::forget(local_socket* socket) {
    unfinished_.removeIf([socket](const unfinished& u) { return u.socket == socket; });
}

void handover_server::drop(local_socket* socket) {
    forget(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void handover_server::sweep() {
    while (!unfinished_.isEmpty() && unfinished_.front().deadline.hasExpired()) {
        drop(unfinished_.front().socket);
    }
    if (closed_ || server_->listening()) return;
    // Accepting failed and the server closed itself. The open requests are what most likely
    // used up the descriptors; their clients ask again. The lock is ours, so is the path.
    while (!unfinished_.isEmpty()) drop(unfinished_.front().socket);
    local_server::remove_stale(path_);
    server_->listen(path_);  // failing, the next sweep tries again
}

void handover_server::take(local_socket* socket) {
    const auto at = std::find_if(unfinished_.begin(), unfinished_.end(),
                                 [socket](const unfinished& u) { return u.socket == socket; });
    if (at == unfinished_.end()) {
        socket->read_all();  // after its request: nothing more is read
        return;
    }
    QByteArray& received = at->received;
    received += socket->read_all();
    const QPointer<local_socket> alive(socket);
    const auto reply = [this, alive](const QByteArray& line) {
        if (!alive) return;
        forget(alive);
        alive->write(line + '\n');
        alive->disconnect_from_server();
    };
    if (received.size() > longest_request) {
        reply("no the request is too long");
        return;
    }
    const qsizetype word_end = received.indexOf('\0');
    if (word_end < 0) return;
    const qsizetype path_end = received.indexOf('\0', word_end + 1);
    if (path_end < 0) return;
    if (received.left(word_end) == status_word && path_end == word_end + 1) {
        forget(socket);
        const QByteArray rows = status_ ? status_() : QByteArray();
        if (alive) {
            alive->write(QByteArray("status\n") + rows);
            alive->disconnect_from_server();
        }
        return;
    }
    if (received.left(word_end) == attach_word && path_end == word_end + 1) {
        if (!attach_) {
            reply("no this vorn-guard runs no guards for views");
            return;
        }
        // From here on the link's: it owns the socket and reads what follows the request.
        // Copied first: forgetting the request frees what it received.
        const QByteArray first = received.mid(path_end + 1);
        forget(socket);
        socket->disconnect(this);
        attach_(socket, first);
        return;
    }
    const QByteArray word = received.left(word_end);
    std::optional<int> minutes;
    if (word.startsWith(maintain_word)) {
        bool ok = false;
        const int m = word.mid(sizeof maintain_word - 1).toInt(&ok);
        if (!ok || m < 0) {
            reply("no unknown request");
            return;
        }
        minutes = m;
    } else if (word != request_word) {
        reply("no unknown request");
        return;
    }
    const QByteArray name = received.mid(word_end + 1, path_end - word_end - 1);
    // Answered now, however long opening its window takes: no longer out of time.
    forget(socket);
    const std::optional<QString> file = path_from_bytes(name);
    if (file && !minutes && engine_open_) {
        // The process without a window runs the guard instead; the start says so.
        const open_answer answer = engine_open_(*file);
        reply((answer.engine          ? "engine "
               : answer.why.isEmpty() ? "ok"
                                      : "no ") +
              answer.why.toUtf8().replace('\n', ' '));
        return;
    }
    const QString why = !file                  ? undecodable_path_reason(name)
                        : minutes && maintain_ ? maintain_(*file, *minutes)
                        : !minutes && open_
                            ? open_(*file)
                            : QStringLiteral("the running vorn-guard is not ready for requests");
    reply(why.isEmpty() ? QByteArray("ok") : "no " + why.toUtf8().replace('\n', ' '));
}

}  // namespace vorn
