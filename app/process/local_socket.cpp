#include "app/process/local_socket.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

namespace vorn {
namespace {

// Read at one wake-up at most: a peer that writes without pause still leaves the event loop
// its turn, as the notifier wakes again for the rest.
constexpr qsizetype read_per_turn = 1024 * 1024;
// Qt's local server kept as many connections in the kernel's queue.
constexpr int listen_backlog = 50;

QString error_text_of(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The socket address of `path`; false where the path and its ending zero do not fit.
bool address_of(const QString& path, sockaddr_un* address) {
    const QByteArray name = QFile::encodeName(path);
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (name.isEmpty() || name.contains('\0') || size_t(name.size()) >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, name.constData(), size_t(name.size()));
    return true;
}

}  // namespace

local_socket::local_socket(QObject* parent) : QObject(parent) {}

local_socket::local_socket(unique_fd fd, QObject* parent) : QObject(parent), fd_(std::move(fd)) {
    watch();
}

local_socket::~local_socket() = default;

void local_socket::watch() {
    read_notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    connect(read_notifier_.get(), &QSocketNotifier::activated, this, [this] { on_readable(); });
    write_notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Write);
    write_notifier_->setEnabled(false);
    connect(write_notifier_.get(), &QSocketNotifier::activated, this, [this] { on_writable(); });
}

bool local_socket::connect_to(const QString& path, int wait_ms) {
    abort();
    read_notifier_.reset();
    write_notifier_.reset();
    in_.clear();
    error_.clear();
    sockaddr_un address{};
    if (!address_of(path, &address)) {
        error_ = path + QStringLiteral(": ") + error_text_of(ENAMETOOLONG);
        return false;
    }
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error_ = path + QStringLiteral(": ") + error_text_of(errno);
        return false;
    }
    // Blocking, so that a listener whose queue is full is waited for; the send timeout is what
    // bounds that wait.
    const QDeadlineTimer deadline(std::max(wait_ms, 0));
    for (;;) {
        const qint64 left = std::max<qint64>(deadline.remainingTime(), 1);
        const timeval limit{static_cast<time_t>(left / 1000),
                            static_cast<suseconds_t>(left % 1000 * 1000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        if (error == EINTR && !deadline.hasExpired()) continue;
        error_ = path + QStringLiteral(": ") + error_text_of(error);
        return false;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        error_ = path + QStringLiteral(": ") + error_text_of(errno);
        return false;
    }
    fd_ = std::move(fd);
    watch();
    return true;
}

bool local_socket::connected() const { return open() && !closing_; }

qint64 local_socket::bytes_available() const { return in_.size(); }

qint64 local_socket::bytes_to_write() const { return out_.size() - out_sent_; }

qintptr local_socket::descriptor() const { return fd_.get(); }

QByteArray local_socket::read_all() { return std::exchange(in_, QByteArray()); }

qint64 local_socket::write(const QByteArray& bytes) {
    if (!connected()) return -1;
    out_ += bytes;
    push();
    return bytes.size();
}

bool local_socket::flush() { return open() && push() > 0; }

qint64 local_socket::send_some(QString* why) {
    qint64 sent = 0;
    while (out_sent_ < out_.size()) {
        // MSG_NOSIGNAL: a peer that has gone is an error to handle, never SIGPIPE.
        const ssize_t n = ::send(fd_.get(), out_.constData() + out_sent_,
                                 size_t(out_.size() - out_sent_), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_sent_ += n;
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        *why = error_text_of(n < 0 ? errno : EPIPE);
        return -1;
    }
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > out_.size() / 2) {
        // What went is let go once it is the larger part: no copy of the rest on every send.
        out_.remove(0, out_sent_);
        out_sent_ = 0;
    }
    if (write_notifier_) write_notifier_->setEnabled(bytes_to_write() > 0);
    return sent;
}

qint64 local_socket::push() {
    QString why;
    const qint64 sent = send_some(&why);
    if (sent >= 0) return sent;
    // Nothing more can go: on its way out, and ended once the caller's code has returned.
    out_.clear();
    out_sent_ = 0;
    closing_ = true;
    if (write_notifier_) write_notifier_->setEnabled(false);
    QMetaObject::invokeMethod(
        this, [this, why] { finish(why); }, Qt::QueuedConnection);
    return -1;
}

bool local_socket::receive(bool* ended) {
    qsizetype got_total = 0;
    char chunk[64 * 1024];
    while (got_total < read_per_turn) {
        const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            in_.append(chunk, got);
            got_total += got;
            continue;
        }
        if (got == 0) {
            *ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error_ = error_text_of(errno);
            *ended = true;
        }
        break;
    }
    return got_total > 0;
}

void local_socket::on_readable() {
    bool ended = false;
    const bool arrived = receive(&ended);
    const QPointer<local_socket> alive(this);
    if (arrived) emit ready_read();
    // The peer closed: what it sent first was handed out above and stays readable.
    if (alive && ended) finish(QString());
}

void local_socket::on_writable() {
    QString why;
    if (send_some(&why) < 0) {
        finish(why);
        return;
    }
    if (closing_ && bytes_to_write() == 0) finish(QString());
}

bool local_socket::wait_for_ready_read(int ms) {
    const QDeadlineTimer deadline(std::max(ms, 0));
    while (open()) {
        pollfd watched{fd_.get(), short(POLLIN | (bytes_to_write() > 0 ? POLLOUT : 0)), 0};
        const int ready = ::poll(&watched, 1, int(std::max<qint64>(deadline.remainingTime(), 0)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (watched.revents & POLLOUT) != 0) {
            QString why;
            if (send_some(&why) < 0) {
                finish(why);
                return false;
            }
        }
        if (ready > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            bool ended = false;
            const bool arrived = receive(&ended);
            const QPointer<local_socket> alive(this);
            if (arrived) emit ready_read();
            if (alive && ended) finish(QString());
            if (arrived || ended) return arrived;
        }
        if (deadline.hasExpired()) return false;
    }
    return false;
}

void local_socket::disconnect_from_server() {
    if (!open()) return;
    if (bytes_to_write() == 0) {
        finish(QString());
        return;
    }
    closing_ = true;
}

void local_socket::abort() { finish(QString()); }

void local_socket::finish(const QString& why) {
    if (!open()) return;
    if (!why.isEmpty()) error_ = why;
    // Left in place, switched off: this may run inside a notifier's own signal.
    if (read_notifier_) read_notifier_->setEnabled(false);
    if (write_notifier_) write_notifier_->setEnabled(false);
    fd_.reset();
    out_.clear();
    out_sent_ = 0;
    closing_ = false;
    emit disconnected();
}

local_server::local_server(QObject* parent) : QObject(parent) {}

local_server::~local_server() { close(); }

void local_server::remove_stale(const QString& path) {
    ::unlink(QFile::encodeName(path).constData());
}

bool local_server::listen(const QString& path) {
    error_.clear();
    if (listening()) {
        error_ = error_text_of(EISCONN);
        return false;
    }
    sockaddr_un address{};
    if (!address_of(path, &address)) {
        error_ = error_text_of(ENAMETOOLONG);
        return false;
    }
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error_ = error_text_of(errno);
        return false;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error_ = error_text_of(errno);
        return false;
    }
    // Nobody can connect before listen(), so the file is this user's alone from the first
    // connection on, whatever the umask made it.
    if (::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 ||
        ::listen(fd.get(), listen_backlog) != 0) {
        error_ = error_text_of(errno);
        ::unlink(address.sun_path);
        return false;
    }
    fd_ = std::move(fd);
    path_ = path;
    notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { on_acceptable(); });
    notifier_->setEnabled(pending_.size() < max_pending_);
    return true;
}

bool local_server::listening() const { return bool(fd_); }

void local_server::set_max_pending(int count) {
    max_pending_ = std::max(count, 1);
    if (notifier_ && listening()) notifier_->setEnabled(pending_.size() < max_pending_);
}

local_socket* local_server::next_pending() {
    if (pending_.isEmpty()) return nullptr;
    local_socket* next = pending_.takeFirst();
    if (notifier_ && listening()) notifier_->setEnabled(pending_.size() < max_pending_);
    return next;
}

void local_server::on_acceptable() {
    const qsizetype before = pending_.size();
    while (listening() && pending_.size() < max_pending_) {
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            pending_ << new local_socket(unique_fd(fd), this);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors, most likely: the kernel would wake this again at once for the same
        // connection, so the listener goes (and its file), for its owner to listen again later.
        error_ = error_text_of(errno);
        close();
    }
    if (notifier_ && listening()) notifier_->setEnabled(pending_.size() < max_pending_);
    if (pending_.size() > before) emit new_connection();
}

void local_server::close() {
    if (!listening()) return;
    // Left in place, switched off: this may run inside the notifier's own signal.
    notifier_->setEnabled(false);
    fd_.reset();
    ::unlink(QFile::encodeName(path_).constData());
}

}  // namespace vorn
