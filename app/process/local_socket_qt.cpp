// Where there is no AF_UNIX socket to build on, Qt's local socket does the same work.

#include "app/process/local_socket.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace vorn {

local_socket::local_socket(QObject* parent) : QObject(parent) { adopt(new QLocalSocket(this)); }

local_socket::local_socket(QLocalSocket* socket, QObject* parent) : QObject(parent) {
    socket->setParent(this);
    adopt(socket);
}

local_socket::~local_socket() = default;

void local_socket::adopt(QLocalSocket* socket) {
    socket_ = socket;
    connect(socket_, &QLocalSocket::readyRead, this, &local_socket::ready_read);
    connect(socket_, &QLocalSocket::disconnected, this, &local_socket::disconnected);
}

bool local_socket::connect_to(const QString& path, int wait_ms) {
    socket_->connectToServer(path);
    if (socket_->waitForConnected(wait_ms)) return true;
    error_ = path + QStringLiteral(": ") + socket_->errorString();
    return false;
}

bool local_socket::connected() const { return socket_->state() == QLocalSocket::ConnectedState; }

qint64 local_socket::write(const QByteArray& bytes) {
    return connected() ? socket_->write(bytes) : -1;
}

qint64 local_socket::bytes_to_write() const { return socket_->bytesToWrite(); }

bool local_socket::flush() { return socket_->flush(); }

qint64 local_socket::bytes_available() const { return socket_->bytesAvailable(); }

QByteArray local_socket::read_all() { return socket_->readAll(); }

bool local_socket::wait_for_ready_read(int ms) { return socket_->waitForReadyRead(ms); }

void local_socket::disconnect_from_server() { socket_->disconnectFromServer(); }

void local_socket::abort() { socket_->abort(); }

qintptr local_socket::descriptor() const { return socket_->socketDescriptor(); }

local_server::local_server(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &local_server::new_connection);
}

local_server::~local_server() { close(); }

void local_server::remove_stale(const QString& path) { QLocalServer::removeServer(path); }

bool local_server::listen(const QString& path) {
    if (!server_->listen(path)) {
        error_ = server_->errorString();
        return false;
    }
    path_ = server_->fullServerName();
    return true;
}

bool local_server::listening() const { return server_->isListening(); }

void local_server::set_max_pending(int count) { server_->setMaxPendingConnections(count); }

local_socket* local_server::next_pending() {
    QLocalSocket* socket = server_->nextPendingConnection();
    return socket ? new local_socket(socket, this) : nullptr;
}

void local_server::close() { server_->close(); }

}  // namespace vorn
