#pragma once

// The hand-over's and the link's local socket: a stream between two processes of this user,
// driven by Qt's event loop, with a few bounded waits for the short-lived starts that ask one
// question and exit. On Unix a plain AF_UNIX socket, so the programs load no network library;
// elsewhere Qt's local socket does the same work behind this interface.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

#ifdef Q_OS_UNIX
#include "ssh/unique_fd.h"
class QSocketNotifier;
#else
class QLocalServer;
class QLocalSocket;
#endif

namespace vorn {

// One connected end. Writes never block: what the kernel does not take now is kept and sent as
// the peer reads (bytes_to_write says how much waits). A peer that goes away, or a write it can
// no longer receive, ends the connection with `disconnected`, never with a signal to the process.
// What arrived before the end can still be read.
class local_socket : public QObject {
    Q_OBJECT

  public:
    explicit local_socket(QObject* parent = nullptr);
    ~local_socket() override;
    local_socket(const local_socket&) = delete;
    local_socket& operator=(const local_socket&) = delete;

    // Connects to the socket at `path`, waiting at most `wait_ms` while its listener's queue is
    // full. False, with error_text() set, when nobody listens there or the wait ran out.
    bool connect_to(const QString& path, int wait_ms);
    // Connected, and not on its way out after disconnect_from_server.
    bool connected() const;

    // Queues `bytes` and sends what the kernel takes now; -1 when not connected.
    qint64 write(const QByteArray& bytes);
    qint64 bytes_to_write() const;
    // Sends what the kernel takes now, without waiting; true when anything went.
    bool flush();

    qint64 bytes_available() const;
    QByteArray read_all();
    // Waits at most `ms` for bytes to arrive, sending what is queued meanwhile. True when some
    // arrived; false when the time ran out or the connection ended.
    bool wait_for_ready_read(int ms);

    // Ends the connection once what is queued has gone; `disconnected` follows.
    void disconnect_from_server();
    // Ends it now; what is queued is dropped.
    void abort();

    // The descriptor, for asking the kernel about the peer; -1 when not connected.
    qintptr descriptor() const;
    QString error_text() const { return error_; }

  signals:
    void ready_read();
    void disconnected();

  private:
    friend class local_server;
#ifdef Q_OS_UNIX
    // Takes an accepted, non-blocking descriptor.
    local_socket(unique_fd fd, QObject* parent);
    void watch();
    // Reads what is there (a bounded amount); true when bytes arrived. Sets `ended` at the end of
    // the stream or on an error.
    bool receive(bool* ended);
    // Sends what the kernel takes; the bytes that went, or -1 (and `why`) when the connection
    // can take no more.
    qint64 send_some(QString* why);
    // send_some for a caller's own code: a failure ends the connection from the event loop, so
    // `disconnected` never runs inside a caller's write.
    qint64 push();
    void on_readable();
    void on_writable();
    // Closes the descriptor; `disconnected` when it was open.
    void finish(const QString& why);
    // Connected or closing: a descriptor is held.
    bool open() const { return fd_.get() >= 0; }

    unique_fd fd_;
    std::unique_ptr<QSocketNotifier> read_notifier_;
    std::unique_ptr<QSocketNotifier> write_notifier_;
    QByteArray in_;
    QByteArray out_;
    qsizetype out_sent_ = 0;  // bytes at the front of out_ that already went
    bool closing_ = false;
#else
    local_socket(QLocalSocket* socket, QObject* parent);
    void adopt(QLocalSocket* socket);
    QLocalSocket* socket_ = nullptr;
#endif
    QString error_;
};

// The listening end: a socket file only this user may connect to. Accepted connections wait in
// next_pending() as children of this object.
class local_server : public QObject {
    Q_OBJECT

  public:
    explicit local_server(QObject* parent = nullptr);
    ~local_server() override;
    local_server(const local_server&) = delete;
    local_server& operator=(const local_server&) = delete;

    // Removes a socket file left at `path` by a process that died. Only for a caller that knows
    // nobody listens there (it holds the lock that says so).
    static void remove_stale(const QString& path);
    // Listens at `path`, which must not exist yet; false with error_text() set otherwise.
    bool listen(const QString& path);
    bool listening() const;
    // How many accepted connections wait for next_pending() before this stops accepting; the
    // rest wait in the kernel's queue.
    void set_max_pending(int count);
    // The next accepted connection, or null.
    local_socket* next_pending();
    QString path() const { return path_; }
    QString error_text() const { return error_; }
    // Stops listening and removes the socket file. Accepting that fails for any reason but a
    // connection that went away first (a descriptor limit, say) closes it the same way.
    void close();

  signals:
    void new_connection();

  private:
#ifdef Q_OS_UNIX
    void on_acceptable();

    unique_fd fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QList<local_socket*> pending_;
    int max_pending_ = 30;
#else
    QLocalServer* server_ = nullptr;
#endif
    QString path_;
    QString error_;
};

}  // namespace vorn
