// The link between the process that runs the guards and a desktop that shows them: one JSON
// object per line, bounded, on the hand-over's user-only socket.

#include "app/process/guard_link.h"
#include "app/process/instance_handover.h"
#include "app/process/local_socket.h"
#include "support/event_wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

guard_snapshot sample_snapshot() {
    guard_snapshot s;
    s.settings_file = QStringLiteral("/home/ops/.config/vorn-guard/web1.ini");
    s.fields = {"10.0.0.5", "2222", "ops", "hunter2", "5"};
    s.busy = true;
    s.service_choice = 2;
    s.interval_minutes = 5;
    s.next_check = 1'893'456'000;
    s.service_name = QStringLiteral("Nginx");
    s.counting = true;
    s.status_line = QStringLiteral("下一次检查：0天0时4分0秒");
    s.history = {QStringLiteral("2026-01-01 10:00:00 已重启"),
                 QStringLiteral("2026-01-01 09:55:00 连接失败\ttab")};
    s.last_success = false;
    s.mute_until = 1'893'460'000;
    s.notices = QStringLiteral("第一行\n第二行");
    s.maintenance_until = 1'893'459'000;
    s.restarts_stopped = true;
    return s;
}

// Each line either comes through as what was sent or is dropped with a reason.
TEST(GuardLink, DecodesGoodLinesAndDropsTruncatedOversizedAndUnknownOnes) {
    const QByteArray snapshot = encode_snapshot_message(sample_snapshot()).chopped(1);
    guard_command start = command_for(guard_command::kind::start, QStringLiteral("/x/conf.ini"));
    start.fields = {"10.0.0.5", "22", "root", "pw", "3"};
    start.choice = 2;
    start.number = 3;
    const QByteArray command = encode_command_message(start).chopped(1);
    QByteArray oversized = snapshot;
    oversized.insert(oversized.size() - 1,
                     ",\"pad\":\"" + QByteArray(link_longest_line, 'x') + "\"");
    struct row {
        const char* what;
        QByteArray line;
        bool good;
    };
    const std::vector<row> rows{
        {"snapshot", snapshot, true},
        {"command", command, true},
        {"truncated", snapshot.left(snapshot.size() / 2), false},
        {"oversized", oversized, false},
        {"unknown kind", QByteArray(snapshot).replace("\"snapshot\"", "\"telemetry\""), false},
        {"unknown command", QByteArray(command).replace("\"start\"", "\"format-disk\""), false},
        {"newer version", QByteArray(snapshot).replace("\"v\":1", "\"v\":2"), false},
        {"no version", QByteArray(snapshot).replace("\"v\":1,", ""), false},
        {"not an object", "[1,2,3]", false},
        {"empty", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        QString why;
        const std::optional<link_message> m = decode_link_message(r.line, &why);
        EXPECT_EQ(m.has_value(), r.good);
        EXPECT_EQ(why.isEmpty(), r.good) << why.toStdString();
    }

    QString why;
    const std::optional<link_message> s = decode_link_message(snapshot, &why);
    ASSERT_TRUE(s);
    guard_snapshot expected = sample_snapshot();
    expected.fields.password.clear();  // never sent with a snapshot
    const guard_snapshot& got = s->snapshot;
    EXPECT_EQ(s->what, link_message::kind::snapshot);
    EXPECT_EQ(got.settings_file, expected.settings_file);
    EXPECT_EQ(got.fields.ip, expected.fields.ip);
    EXPECT_EQ(got.fields.port, expected.fields.port);
    EXPECT_EQ(got.fields.user, expected.fields.user);
    EXPECT_EQ(got.fields.password, QString());
    EXPECT_FALSE(snapshot.contains("hunter2"));
    EXPECT_EQ(got.busy, expected.busy);
    EXPECT_EQ(got.service_choice, expected.service_choice);
    EXPECT_EQ(got.interval_minutes, expected.interval_minutes);
    EXPECT_EQ(got.next_check, expected.next_check);
    EXPECT_EQ(got.service_name, expected.service_name);
    EXPECT_EQ(got.counting, expected.counting);
    EXPECT_EQ(got.status_line, expected.status_line);
    EXPECT_EQ(got.history, expected.history);
    EXPECT_EQ(got.last_success, expected.last_success);
    EXPECT_EQ(got.mute_until, expected.mute_until);
    EXPECT_EQ(got.notices, expected.notices);
    EXPECT_EQ(got.maintenance_until, expected.maintenance_until);
    EXPECT_EQ(got.restarts_stopped, expected.restarts_stopped);

    const std::optional<link_message> c = decode_link_message(command, &why);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->what, link_message::kind::command);
    EXPECT_EQ(c->command.what, guard_command::kind::start);
    EXPECT_EQ(c->command.file, start.file);
    EXPECT_EQ(c->command.fields.password, QStringLiteral("pw"));
    EXPECT_EQ(c->command.choice, 2);
    EXPECT_EQ(c->command.number, 3);
}

// A line that never ends within the bound is thrown away as it comes, in whatever pieces, and
// the line after it is whole again; a line cut across pieces is put back together.
TEST(GuardLink, LinesAreBoundedAcrossPieces) {
    link_lines lines;
    int dropped = 0;
    const QByteArray piece(link_longest_line / 3, 'x');
    QList<QByteArray> got;
    for (int i = 0; i < 5; ++i) got += lines.take(piece, &dropped);
    got += lines.take("tail\n{\"a\":", &dropped);
    got += lines.take("1}\n", &dropped);
    EXPECT_EQ(dropped, 1);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], QByteArray("{\"a\":1}"));
}

// A view that stops reading is let go once too much waits for it, and the views after it miss
// no change, not even the one during which it was let go.
TEST(GuardLink, AViewThatStopsReadingIsLetGoAndTheOthersMissNothing) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    handover_claim claim = listen_only(runtime.path());
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    guard_snapshot guard = sample_snapshot();
    // Large snapshots, so what waits for the stalled view passes the bound soon.
    guard.history = QStringList(64, QString(1000, QLatin1Char('x')));
    QStringList logged;
    link_hub hub([&guard] { return QList<const guard_snapshot*>{&guard}; }, {},
                 [&logged](const QString& line) { logged << line; });
    claim.server->set_attach_handler(
        [&hub](local_socket* socket, const QByteArray& first) { hub.attach(socket, first); });

    // First in line: a view that attaches and never reads (a bare descriptor, so nothing in
    // this process reads for it either).
    const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stalled, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(claim.server->socket_path());
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ASSERT_EQ(::connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(stalled, "attach\0\0", 8), 8);
    ASSERT_TRUE(wait_until([&] { return hub.attached() == 1; }, 5000));
    link_client reader;
    QString why;
    ASSERT_TRUE(reader.attach(runtime.path(), &why)) << why.toStdString();
    std::vector<qint64> seen;
    QObject::connect(&reader, &link_client::snapshot_arrived,
                     [&seen](const guard_snapshot& s) { seen.push_back(s.next_check); });
    ASSERT_TRUE(wait_until([&] { return hub.attached() == 2 && seen.size() == 1; }, 5000));

    std::vector<qint64> sent{guard.next_check};
    while (hub.attached() == 2 && sent.size() < 2000) {
        guard.next_check = static_cast<qint64>(sent.size());
        hub.broadcast(guard);
        sent.push_back(guard.next_check);
        QCoreApplication::processEvents();  // the reader keeps up
    }
    EXPECT_EQ(hub.attached(), 1);
    EXPECT_TRUE(logged.contains(QStringLiteral("a view that stopped reading was let go")))
        << logged.join('\n').toStdString();
    ASSERT_TRUE(wait_until([&] { return seen.size() >= sent.size(); }, 10000))
        << seen.size() << " of " << sent.size();
    EXPECT_EQ(seen, sent);
    ::close(stalled);
}

// Over the real socket: a view gets every guard's snapshot on attaching and each change after
// it; its commands reach the runner. A connection of another user gets nothing.
TEST(GuardLink, AViewAttachesGetsSnapshotsAndSendsCommands) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    handover_claim claim = listen_only(runtime.path());
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    guard_snapshot guard = sample_snapshot();
    std::vector<guard_command> received;
    QStringList logged;
    auto hub =
        std::make_unique<link_hub>([&guard] { return QList<const guard_snapshot*>{&guard}; },
                                   [&received](const guard_command& c) { received.push_back(c); },
                                   [&logged](const QString& line) { logged << line; });
    claim.server->set_attach_handler(
        [&hub](local_socket* socket, const QByteArray& first) { hub->attach(socket, first); });

    link_client client;
    QString why;
    ASSERT_TRUE(client.attach(runtime.path(), &why)) << why.toStdString();
    std::vector<guard_snapshot> arrived;
    QObject::connect(&client, &link_client::snapshot_arrived,
                     [&arrived](const guard_snapshot& s) { arrived.push_back(s); });
    ASSERT_TRUE(wait_until([&] { return !arrived.empty(); }, 5000));
    EXPECT_EQ(arrived[0].next_check, guard.next_check);
    EXPECT_EQ(hub->attached(), 1);

    guard.next_check += 3600;
    hub->broadcast(guard);
    ASSERT_TRUE(wait_until([&] { return arrived.size() == 2; }, 5000));
    EXPECT_EQ(client.latest(guard.settings_file)->next_check, guard.next_check);

    guard_command later = command_for(guard_command::kind::postpone, guard.settings_file);
    later.number = 86400;
    client.send(later);
    ASSERT_TRUE(wait_until([&] { return !received.empty(); }, 5000));
    EXPECT_EQ(received[0].what, guard_command::kind::postpone);
    EXPECT_EQ(received[0].number, 86400);

    // A line the runner cannot read is dropped with a log line; the link goes on.
    local_socket raw;
    ASSERT_TRUE(raw.connect_to(claim.server->socket_path(), 2000))
        << raw.error_text().toStdString();
    raw.write(QByteArray("attach") + '\0' + '\0' + "{\"v\":1,\"kind\":\"bogus\"}\n" +
              encode_command_message(later));
    ASSERT_TRUE(wait_until([&] { return received.size() == 2; }, 5000));
    EXPECT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged.value(0).contains(QStringLiteral("dropped")));

    bool lost = false;
    QObject::connect(&client, &link_client::lost, [&lost] { lost = true; });
    // The runner goes away, and its views' connections with it.
    claim.server.reset();
    hub.reset();
    ASSERT_TRUE(wait_until([&] { return lost; }, 5000));

    if (::geteuid() != 0) return;
    // Another user, with the way to the socket opened, is closed unread and gets no snapshot.
    handover_claim again = listen_only(runtime.path());
    ASSERT_EQ(again.what, handover_claim::outcome::listening) << again.why.toStdString();
    link_hub other_hub([&guard] { return QList<const guard_snapshot*>{&guard}; }, {}, {});
    again.server->set_attach_handler([&other_hub](local_socket* socket, const QByteArray& first) {
        other_hub.attach(socket, first);
    });
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(again.server->socket_path()).constData(), 0777), 0);
    const QString script = QStringLiteral(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "    s.sendall(b'attach\\0\\0')\n"
        "    print(b'\"kind\":\"snapshot\"' in s.recv(65536))\n"
        "except OSError:\n"
        "    print(False)\n");
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as this user");
        QStringList args{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), script,
                         again.server->socket_path()};
        if (as_nobody) {
            args = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups")} +
                   args;
        }
        QProcess p;
        p.start(as_nobody ? QStringLiteral("setpriv") : args.takeFirst(), args);
        ASSERT_TRUE(wait_until([&p] { return p.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(p.readAllStandardOutput().trimmed(),
                  as_nobody ? QByteArray("False") : QByteArray("True"))
            << p.readAllStandardError().toStdString();
    }
}

}  // namespace
}  // namespace vorn::test
