// The hand-over's own local socket: what the kernel does not take is sent later, a peer that goes
// away ends the connection without a signal to the process, and the listening file is this
// user's alone.

#include "app/process/local_socket.h"
#include "support/event_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorn::test {
namespace {

class LocalSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(server_.listen(path())) << server_.error_text().toStdString();
    }
    QString path(const QString& name = QStringLiteral("s.sock")) const {
        return dir_.path() + u'/' + name;
    }
    // A connected pair: the client's end and the server's.
    std::pair<std::unique_ptr<local_socket>, local_socket*> pair() {
        auto client = std::make_unique<local_socket>();
        EXPECT_TRUE(client->connect_to(path(), 2000)) << client->error_text().toStdString();
        local_socket* served = nullptr;
        EXPECT_TRUE(wait_until([&] { return (served = server_.next_pending()) != nullptr; }, 5000));
        return {std::move(client), served};
    }

    QTemporaryDir dir_;
    local_server server_;
};

// Far more than a socket's buffer holds, in one write and in many.
TEST_F(LocalSocket, ABurstLargerThanTheKernelTakesArrivesWhole) {
    QByteArray burst(1024 * 1024, '\0');
    for (qsizetype i = 0; i < burst.size(); ++i) burst[i] = char(i * 7 % 251);
    for (const int pieces : {1, 64}) {
        SCOPED_TRACE(pieces);
        auto [client, served] = pair();
        ASSERT_NE(served, nullptr);
        const qsizetype piece = burst.size() / pieces;
        for (int p = 0; p < pieces; ++p) {
            EXPECT_EQ(served->write(burst.mid(p * piece, piece)), piece);
        }
        EXPECT_GT(served->bytes_to_write(), 0) << "the kernel took it all, so this tests nothing";
        QByteArray got;
        QObject::connect(client.get(), &local_socket::ready_read,
                         [&got, c = client.get()] { got += c->read_all(); });
        ASSERT_TRUE(wait_until([&] { return got.size() >= burst.size(); }, 10000))
            << got.size() << " of " << burst.size();
        EXPECT_EQ(got, burst);
        EXPECT_EQ(served->bytes_to_write(), 0);
        EXPECT_TRUE(served->connected());
    }
}

// The peer closes while bytes still wait to go, or before anything was written, or while this
// end is closing: the end is one `disconnected`, and the process lives (SIGPIPE is not ignored
// here, so a send that raised it would end this test program).
TEST_F(LocalSocket, APeerThatGoesAwayEndsTheConnectionOnce) {
    struct sigaction pipe_action {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_action), 0);
    ASSERT_EQ(pipe_action.sa_handler, SIG_DFL);
    enum class when { before_writing, mid_write, while_closing };
    for (const when w : {when::before_writing, when::mid_write, when::while_closing}) {
        SCOPED_TRACE(int(w));
        auto [client, served] = pair();
        ASSERT_NE(served, nullptr);
        int ended = 0;
        QObject::connect(served, &local_socket::disconnected, [&ended] { ++ended; });
        const QByteArray big(4 * 1024 * 1024, 'x');
        if (w == when::before_writing) {
            client.reset();
            served->write(big);
            // Never inside the caller's write: a broadcast may be walking its views.
            EXPECT_EQ(ended, 0);
        } else {
            served->write(big);
            ASSERT_GT(served->bytes_to_write(), 0);
            if (w == when::while_closing) served->disconnect_from_server();
            ASSERT_TRUE(client->wait_for_ready_read(2000));
            EXPECT_GT(client->read_all().size(), 0);
            client.reset();
        }
        ASSERT_TRUE(wait_until([&] { return ended > 0; }, 5000));
        EXPECT_FALSE(served->connected());
        EXPECT_EQ(served->bytes_to_write(), 0);
        EXPECT_EQ(served->write("more"), -1);
        QTest::qWait(100);
        EXPECT_EQ(ended, 1);
    }
}

// What arrived before the peer closed stays readable after `disconnected`.
TEST_F(LocalSocket, BytesSentBeforeTheEndAreReadAfterIt) {
    auto [client, served] = pair();
    ASSERT_NE(served, nullptr);
    served->write("last words\n");
    served->disconnect_from_server();
    bool ended = false;
    QObject::connect(client.get(), &local_socket::disconnected, [&ended] { ended = true; });
    ASSERT_TRUE(wait_until([&] { return ended; }, 5000));
    EXPECT_EQ(client->read_all(), "last words\n");
    EXPECT_FALSE(client->connected());
}

// A socket file whose process died is in the way until removed; the file made is the user's
// alone, whatever the umask; a path that does not fit in a socket address is refused and makes
// nothing.
TEST_F(LocalSocket, ListeningTakesAStaleFileMakesItPrivateAndRefusesALongPath) {
    const QString stale = path(QStringLiteral("stale.sock"));
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(stale);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);  // a process that died: the file stays, nobody listens
    }
    local_server again;
    EXPECT_FALSE(again.listen(stale));
    EXPECT_FALSE(again.error_text().isEmpty());
    local_server::remove_stale(stale);
    const mode_t umask_before = ::umask(0);
    const bool listening = again.listen(stale);
    ::umask(umask_before);
    ASSERT_TRUE(listening) << again.error_text().toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(stale).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    local_socket client;
    EXPECT_TRUE(client.connect_to(stale, 2000)) << client.error_text().toStdString();
    again.close();
    EXPECT_FALSE(QFileInfo::exists(stale));

    const QString too_long = path(QString(sizeof(sockaddr_un{}.sun_path), u'l'));
    local_server refused;
    EXPECT_FALSE(refused.listen(too_long));
    EXPECT_FALSE(refused.error_text().isEmpty());
    EXPECT_FALSE(client.connect_to(too_long, 100));
    EXPECT_TRUE(client.error_text().startsWith(too_long)) << client.error_text().toStdString();
    EXPECT_TRUE(
        QDir(dir_.path()).entryList(QDir::System | QDir::Files).contains(QStringLiteral("s.sock")));
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::System | QDir::Files).size(), 1);
}

// A listener whose queue is full is waited for no longer than asked; nobody at all is said at
// once.
TEST_F(LocalSocket, ConnectingWaitsBoundedForAFullQueue) {
    const QString full = path(QStringLiteral("full.sock"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(full);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Never accepted: filled until the kernel says so.
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 64u) << "the queue never filled, so this tests nothing";
    local_socket client;
    EXPECT_FALSE(client.connect_to(full, 300));
    EXPECT_FALSE(client.error_text().isEmpty());
    EXPECT_FALSE(client.connected());
    for (const int fd : queued) ::close(fd);
    ::close(listener);
    EXPECT_FALSE(client.connect_to(full, 300)) << "nobody listens any more";
}

}  // namespace
}  // namespace vorn::test
