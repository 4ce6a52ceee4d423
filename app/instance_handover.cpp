/*
 * Keeps one process per user for all guards. A start first asks the process listening on a socket
 * in a private directory to open its settings file. If no process answers, it takes an exclusive
 * flock on a lock file in that directory and listens itself. The directory is XDG_RUNTIME_DIR, or
 * a /tmp directory it makes, and each is accepted only if it is owned by this user and closed to
 * others. handover_server accepts connections only from the same uid and reads one zero-terminated
 * request. It passes the path to its open_ callback and answers with one line. Off Unix every call
 * reports that this is not supported.
 */
#include "app/instance_handover.h"

#include "app/settings_location.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vorn {
namespace {

// A request is "open", a zero byte, the file's path in the file system's encoding and a zero byte
// (a path holds any byte but zero). The answer is one line: "ok", or "no" and why.
constexpr char request_word[] = "open";
// Bounds both the bytes the server buffers per connection and the answer ask reads.
constexpr qsizetype longest_request = 64 * 1024;

QByteArray request_for(const QString& settings_file) {
    QByteArray bytes(request_word, sizeof request_word);  // the word and its zero byte
    // encodeName gives the path's bytes in the file system's encoding; the closing zero tells the
    // server the whole path has arrived.
    bytes += QFile::encodeName(settings_file);
    bytes += '\0';
    return bytes;
}

#ifdef Q_OS_UNIX
QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A directory that only this user can enter and change: ours, not a link, no rights for others.
QString private_directory_problem(const QString& dir) {
    struct stat st {};
    // lstat does not follow links, so a link to a directory fails the directory test below.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0) return error_text(errno);
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("%1 is not a directory").arg(dir);
    if (st.st_uid != ::geteuid()) {
        return QStringLiteral("%1 belongs to uid %2").arg(dir).arg(st.st_uid);
    }
    // Any group or other bit fails; for example mode 0755 is reported as "open to others (mode
    // 0755)". An empty result means the directory passes.
    if ((st.st_mode & 077) != 0) {
        return QStringLiteral("%1 is open to others (mode %2)")
            .arg(dir)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return QString();
}

// The uid at the other end of a connected local socket.
bool peer_is_this_user(const QLocalSocket& socket) {
#ifdef SO_PEERCRED
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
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

enum class attempt { taken, refused, nobody, silent };

// One request to whoever listens at `path`. `nobody`: no connection, or it ended without an
// answer (the listener was on its way out).
attempt ask(const QString& path, const QString& settings_file, int answer_ms, QString* why) {
    QLocalSocket socket;
    socket.connectToServer(path);
    // At most one second to connect; a socket file with no listener behind it ends up here as
    // nobody.
    if (!socket.waitForConnected(1000)) return attempt::nobody;
    socket.write(request_for(settings_file));
    QByteArray answer;
    const QDeadlineTimer deadline(answer_ms);
    while (!answer.contains('\n')) {
        // The wait is for the deadline's remaining time, so the answer gets at most answer_ms in
        // total across partial reads.
        if (socket.bytesAvailable() == 0 &&
            !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            // Still connected when the time is up means the listener took the request but gave no
            // answer; a dropped connection means it was going away.
            if (socket.state() == QLocalSocket::ConnectedState && deadline.hasExpired()) {
                *why = QStringLiteral(
                           "the running vorn-guard took the request but did not answer "
                           "within %1 s")
                           .arg(answer_ms / 1000);
                return attempt::silent;
            }
            if (socket.state() != QLocalSocket::ConnectedState) return attempt::nobody;
            continue;
        }
        answer += socket.readAll();
        if (answer.size() > longest_request) break;
    }
    answer.truncate(answer.indexOf('\n'));
    // "ok" is the only success; "no " followed by a reason is a refusal, and the reason after that
    // three-character prefix is passed on.
    if (answer == "ok") return attempt::taken;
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

QString choose_handover_directory(const QString& runtime, const QString& own, QString* why) {
#ifdef Q_OS_UNIX
    QString runtime_problem = QStringLiteral("XDG_RUNTIME_DIR is not set");
    // An unset or relative XDG_RUNTIME_DIR keeps the reason above, which is reported along with
    // the fallback's if both fail.
    if (QDir::isAbsolutePath(runtime)) {
        runtime_problem = private_directory_problem(runtime);
        if (runtime_problem.isEmpty()) return QDir::cleanPath(runtime);
    }
    // Made private; one that was already there counts only if it is ours and private, as
    // anyone may have made it first.
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
        // Both reasons are given, so the operator sees why each directory was passed over.
        if (why) *why = runtime_problem + QStringLiteral("; ") + own + ": " + error_text(errno);
        return QString();
    }
    const QString problem = private_directory_problem(own);
    if (problem.isEmpty()) return own;
    if (why) *why = runtime_problem + QStringLiteral("; ") + problem;
    return QString();
#else
    Q_UNUSED(runtime);
    Q_UNUSED(own);
    if (why) *why = QStringLiteral("one process for all guards is not supported here");
    return QString();
#endif
}

QString handover_directory(QString* why) {
#ifdef Q_OS_UNIX
    return choose_handover_directory(qEnvironmentVariable("XDG_RUNTIME_DIR"),
                                     QStringLiteral("/tmp/vorn-guard-%1").arg(::geteuid()), why);
#else
    return choose_handover_directory(QString(), QString(), why);
#endif
}

namespace {

// Loops until one outcome is certain. A listener that answers decides at once. With none, the lock
// file tells whether a process holds the guards, and a holder that does not yet listen is asked
// again every 50 ms until wait_ms has passed.
handover_claim reach_running(const QString& dir, const QString& settings_file, int wait_ms,
                             int answer_ms, bool may_listen) {
    handover_claim claim;
#ifdef Q_OS_UNIX
    const QString path = handover_socket_path(dir);
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        // ask writes any reason straight into claim.why.
        switch (ask(path, settings_file, answer_ms, &claim.why)) {
            case attempt::taken:
                claim.what = handover_claim::outcome::handed_over;
                return claim;
            case attempt::refused:
                claim.what = handover_claim::outcome::refused;
                return claim;
            case attempt::silent:
                claim.what = handover_claim::outcome::no_answer;
                return claim;
            case attempt::nobody:
                break;
        }
        const int fd = ::open(QFile::encodeName(handover_lock_path(dir)).constData(),
                              O_RDWR | (may_listen ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, 0600);
        // No lock file means no process has ever taken the guards in this directory.
        if (fd < 0 && !may_listen && errno == ENOENT) {
            claim.what = handover_claim::outcome::nobody;
            return claim;
        }
        if (fd < 0) {
            // Any other open failure returns with the error as the reason and what left as the
            // claim started.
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
        // Getting the exclusive lock proves no living process holds it, since the holder keeps it
        // for as long as it runs.
        if (may_listen && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody alive holds the guards: a socket still there was left by a copy that died.
            QLocalServer::removeServer(path);
            auto server = std::make_unique<QLocalServer>();
            // UserAccessOption limits the socket file to this user.
            server->setSocketOptions(QLocalServer::UserAccessOption);
            if (!server->listen(path)) {
                claim.why = path + ": " + server->errorString();
                ::close(fd);
                return claim;
            }
            claim.what = handover_claim::outcome::listening;
            // The server keeps the lock's descriptor, so the lock stays held for the server's
            // whole life.
            claim.server = std::make_unique<handover_server>(std::move(server), fd);
            return claim;
        }
        ::close(fd);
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
    Q_UNUSED(settings_file);
    Q_UNUSED(wait_ms);
    Q_UNUSED(answer_ms);
    Q_UNUSED(may_listen);
    claim.why = QStringLiteral("one process for all guards is not supported here");
    return claim;
#endif
}

}  // namespace

handover_claim claim_or_hand_over(const QString& dir, const QString& settings_file, int wait_ms,
                                  int answer_ms) {
    return reach_running(dir, settings_file, wait_ms, answer_ms, true);
}

handover_claim hand_over_only(const QString& dir, const QString& settings_file, int wait_ms,
                              int answer_ms) {
    return reach_running(dir, settings_file, wait_ms, answer_ms, false);
}

handover_server::handover_server(std::unique_ptr<QLocalServer> server, int lock_fd)
    : server_(std::move(server)), lock_fd_(lock_fd) {
    connect(server_.get(), &QLocalServer::newConnection, this, [this] { accept_all(); });
}

handover_server::~handover_server() {
    close();
#ifdef Q_OS_UNIX
    // Closing the descriptor releases the flock, letting the next start take the guards.
    if (lock_fd_ >= 0) ::close(lock_fd_);
#endif
}

QString handover_server::socket_path() const { return server_->fullServerName(); }

void handover_server::close() {
    // QLocalServer::close removes the socket file as well.
    if (server_->isListening()) server_->close();
}

void handover_server::accept_all() {
    // Takes every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Parented to the server, so each socket is deleted with it if it has not disconnected
        // first.
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
#ifdef Q_OS_UNIX
        if (!peer_is_this_user(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
#endif
        // The buffer is shared with the readyRead handler, so a request split over several reads
        // is assembled in one place per connection.
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this,
                [this, socket, received] { take(socket, received); });
        // Bytes that arrived before readyRead was connected would raise no signal, so they are
        // handled now.
        if (socket->bytesAvailable() > 0) take(socket, received);
    }
}

void handover_server::take(QLocalSocket* socket, const std::shared_ptr<QByteArray>& received) {
    *received += socket->readAll();
    // Each answer is one line followed by a disconnect, which deletes the socket through
    // deleteLater.
    const auto reply = [socket](const QByteArray& line) {
        socket->write(line + '\n');
        socket->disconnectFromServer();
    };
    if (received->size() > longest_request) {
        received->clear();
        reply("no the request is too long");
        return;
    }
    const qsizetype word_end = received->indexOf('\0');
    // Without both zero bytes the request is incomplete; the bytes stay buffered until more
    // arrive.
    if (word_end < 0) return;
    const qsizetype path_end = received->indexOf('\0', word_end + 1);
    if (path_end < 0) return;
    if (received->left(word_end) != request_word) {
        received->clear();
        reply("no unknown request");
        return;
    }
    const QByteArray name = received->mid(word_end + 1, path_end - word_end - 1);
    received->clear();
    const std::optional<QString> file = path_from_bytes(name);
    // The open_ callback answers with an empty string for success or with the reason for refusing;
    // without a callback every request is refused.
    const QString why = !file ? undecodable_path_reason(name)
                        : open_
                            ? open_(*file)
                            : QStringLiteral("the running vorn-guard is not ready for requests");
    // Newlines in the reason become spaces, since ask reads the answer only up to its first
    // newline.
    reply(why.isEmpty() ? QByteArray("ok") : "no " + why.toUtf8().replace('\n', ' '));
}

}  // namespace vorn
