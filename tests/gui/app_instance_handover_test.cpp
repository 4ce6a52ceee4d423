// The hand-over of a second start to the running one (the real program, started as a desktop
// would start it): its socket and lock, who may talk to it, what it refuses, the guards reopened
// at a plain start, and --config with files that can and cannot serve.

#include "app_guard_windows_fixture.h"

namespace vorn::test {
namespace {

// --- the real program ---

// The program as a desktop starts it, offscreen, with its own runtime directory and no keyring
// (so a close never waits for one).
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(runtime_.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(runtime_.path()).constData(), 0700), 0);
    }
    void TearDown() override {
        for (QProcess* p : running_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        qDeleteAll(running_);
    }
    QString path(const QString& name) const { return dir_.path() + u'/' + name; }
    // This process listening in the runtime directory: each file asked for goes into `asked`,
    // and each request is answered `answer` (empty: its window is open).
    handover_claim listen_recording(QStringList& asked, const QString& answer = QString()) {
        handover_claim claim = claim_or_hand_over(runtime_.path(), QString());
        if (claim.server) {
            claim.server->set_handler([&asked, answer](const QString& file) {
                asked << file;
                return answer;
            });
        }
        return claim;
    }

    QProcess* start(const QStringList& args, const QString& cwd = QString(),
                    const QString& bus = QStringLiteral("unix:path=/nonexistent/vorn-guard-bus")) {
        return start_with(args, cwd, bus, true);
    }
    // As from a terminal over ssh: none of the variables that name a display.
    QProcess* start_without_display(const QStringList& args) {
        return start_with(args, QString(), QStringLiteral("unix:path=/nonexistent/vorn-guard-bus"),
                          false);
    }
    QProcess* start_with(const QStringList& args, const QString& cwd, const QString& bus,
                         bool display) {
        auto* p = new QProcess;
        running_ << p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!display) {
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                env.remove(QString::fromLatin1(name));
            }
        }
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        if (change_environment_) change_environment_(env);
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(cwd.isEmpty() ? dir_.path() : cwd);
        p->start(program_, args);
        return p;
    }
    // The exit status, or -1 when it did not end within `ms`.
    static int finished(QProcess* p, int ms = 20000) {
        const bool ended = wait_until([p] { return p->state() == QProcess::NotRunning; }, ms);
        if (!ended) return -1;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -2;
    }
    // Asks a running program to stop the way a desktop does, and gives its exit status.
    static int stop(QProcess* p) {
        p->terminate();
        return finished(p);
    }
    bool window_logged(const QString& settings_file, int count = 1) const {
        return wait_until(
            [&] { return starts_logged(log_path_for(settings_file), settings_file) >= count; },
            20000);
    }

    QTemporaryDir dir_;
    QTemporaryDir runtime_;
    QList<QProcess*> running_;
    // Applied to each start's environment last.
    std::function<void(QProcessEnvironment&)> change_environment_;
    QString program_ = QStringLiteral(VORN_GUARD_PROGRAM);
};

// The program copied into a directory of the test's own, so that its default conf.ini (beside
// the program) and what lies beside it are the test's too.
TEST_F(Program, APlainStartReopensTheGuardsOpenAtTheEnd) {
    const QString bin = path(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    program_ = bin + QStringLiteral("/vorn-guard");
    ASSERT_TRUE(QFile::copy(QStringLiteral(VORN_GUARD_PROGRAM), program_));
    ASSERT_TRUE(QFile::setPermissions(program_, QFile::permissions(program_) | QFile::ExeOwner));
    const QString conf = bin + QStringLiteral("/conf.ini");
    const QString list = bin + QStringLiteral("/open-guards.list");
    const QString web1 = path(QStringLiteral("web1.ini"));
    ASSERT_TRUE(write_file(web1, "[confi]\nip=10.0.0.5\n"));

    QProcess* first = start({});
    ASSERT_TRUE(window_logged(conf)) << first->readAllStandardError().toStdString();
    QProcess* add = start({QStringLiteral("--config"), web1});
    EXPECT_EQ(finished(add), 0) << add->readAllStandardError().toStdString();
    ASSERT_TRUE(window_logged(web1));
    // The end of the session (a stop signal) closes every guard and keeps which were open.
    EXPECT_EQ(stop(first), 0);
    EXPECT_EQ(read_open_guards(list), QStringList{web1});

    // Entries that cannot serve are left shut, each with its reason in the log and on stderr.
    const QString log_name = path(QStringLiteral("other.log"));
    ASSERT_TRUE(write_file(
        list, (web1 + u'\n' + dir_.path() + u'\n' + log_name + QStringLiteral("\nrelative.ini\n") +
               path(QStringLiteral("gone.ini")) + u'\n')
                  .toUtf8()));
    QProcess* again = start({});
    ASSERT_TRUE(window_logged(web1, 2)) << again->readAllStandardError().toStdString();
    const QString log = log_path_for(conf);
    for (const QString& entry : {dir_.path(), log_name, QStringLiteral("relative.ini"),
                                 path(QStringLiteral("gone.ini"))}) {
        EXPECT_TRUE(wait_until(
            [&] { return file_bytes(log).contains(("not reopened " + entry + ": ").toUtf8()); },
            5000))
            << entry.toStdString() << " not refused in the log:\n"
            << file_bytes(log).toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("gone.ini"))));
    EXPECT_EQ(stop(again), 0);
    const QByteArray said = again->readAllStandardError();
    EXPECT_TRUE(said.contains(("not reopened " + log_name).toUtf8())) << said.toStdString();

    // A start with --config opens its own file alone.
    QProcess* own = start({QStringLiteral("--config"), path(QStringLiteral("own.ini"))});
    ASSERT_TRUE(window_logged(path(QStringLiteral("own.ini"))));
    EXPECT_EQ(stop(own), 0);
    EXPECT_EQ(starts_logged(log_path_for(web1), web1), 2);
}

// Closed one by one, every guard was shut on purpose: none comes back at the next start.
TEST_F(Program, ASecondStartHandsItsFileToTheRunningOne) {
    // This test process holds the guards, listening where the program will look.
    handover_claim claim = claim_or_hand_over(runtime_.path(), QString());
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    scoped_program_directory here(dir_.path());
    platform_seams seams = real_platform();
    seams.message_box = [](QWidget*, const QString&) {};
    scoped_platform quiet(std::move(seams));
    guard_windows guards;
    QStringList asked;
    claim.server->set_handler([&](const QString& file) {
        asked << file;
        return guards.open_or_raise(file) ? QString() : QStringLiteral("closing");
    });
    main_window* first = guards.open_or_raise(path(QStringLiteral("a.ini")));
    ASSERT_NE(first, nullptr);
    first->showMinimized();

    // The same file, named relative to where the second start runs.
    QProcess* same = start({QStringLiteral("--config"), QStringLiteral("a.ini")});
    EXPECT_EQ(finished(same), 0) << same->readAllStandardError().toStdString();
    EXPECT_EQ(asked, QStringList{path(QStringLiteral("a.ini"))});
    EXPECT_EQ(guards.windows(), QList<main_window*>{first}) << "a second window on one file";
    EXPECT_FALSE(first->isMinimized());

    QProcess* other = start({QStringLiteral("--config"), path(QStringLiteral("b.ini"))});
    EXPECT_EQ(finished(other), 0) << other->readAllStandardError().toStdString();
    ASSERT_EQ(guards.windows().size(), 2);
    EXPECT_EQ(guards.windows()[1]->guard().snapshot().settings_file, path(QStringLiteral("b.ini")));
    EXPECT_EQ(guards.windows()[1]->windowTitle(), form_title + QStringLiteral(" - b"));

    // A file the starting copy cannot use is refused there, and never reaches us.
    QProcess* bad = start({QStringLiteral("--config"), dir_.path()});
    EXPECT_EQ(finished(bad), 1);
    EXPECT_EQ(asked.size(), 2);

    // The running one stops listening when told to; the socket goes with it.
    const QString socket = claim.server->socket_path();
    EXPECT_TRUE(QFileInfo::exists(socket));
    claim.server.reset();
    EXPECT_FALSE(QFileInfo::exists(socket));
}

TEST_F(Program, TheDesktopProgramAnswersStatusWithItsGuards) {
    QProcess* running = start({QStringLiteral("--config"), path(QStringLiteral("web.ini"))});
    ASSERT_TRUE(
        wait_until([&] { return QFileInfo::exists(handover_socket_path(runtime_.path())); }, 20000))
        << running->readAllStandardError().toStdString();
    QString table;
    // The window may still be on its way: asked again until its guard is listed.
    ASSERT_TRUE(wait_until(
        [&] {
            QProcess* status = start({QStringLiteral("--status")});
            if (finished(status) != 0) return false;
            table = QString::fromUtf8(status->readAllStandardOutput());
            return table.contains(QStringLiteral("\nweb "));
        },
        20000))
        << table.toStdString();
    EXPECT_TRUE(table.startsWith(QStringLiteral("名称"))) << table.toStdString();
    EXPECT_TRUE(table.contains(QStringLiteral("尚未检查"))) << table.toStdString();
    EXPECT_EQ(stop(running), 0);
    // Nobody listens any more: the plugin convention's "unknown".
    EXPECT_EQ(finished(start({QStringLiteral("--status")})), 3);
}

// Owner and mode of a directory, as "uid mode" ("-" where it is not one).
std::string owner_and_mode(const QString& dir) {
    struct stat st {};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return "-";
    return std::to_string(st.st_uid) + ' ' + std::to_string(st.st_mode & 07777);
}

TEST_F(Program, TheSocketLivesOnlyInAPrivateDirectoryOfThisUser) {
    const QString base = dir_.path();
    const auto made = [&base](const QString& name, mode_t mode) {
        const QString p = base + u'/' + name;
        QDir().mkpath(p);
        ::chmod(QFile::encodeName(p).constData(), mode);
        return p;
    };
    const QString private_dir = made(QStringLiteral("private"), 0700);
    const QString open_dir = made(QStringLiteral("open"), 0755);
    const QString shared_dir = made(QStringLiteral("shared"), 0777);
    // Private, but a socket's path there does not fit in a socket address.
    const QString deep_private = made(QString(100, u'r'), 0700);
    ASSERT_TRUE(QFile::link(private_dir, base + QStringLiteral("/link")));
    // The user's own place, with a directory above it missing too.
    const QString own = base + QStringLiteral("/cache/vorn-guard");
    // runtime directory, own place, the directory chosen (empty: none)
    const struct {
        QString runtime, own, chosen;
    } rows[] = {
        {private_dir, own, private_dir},
        {private_dir + QStringLiteral("/"), own, private_dir},
        {QString(), own, own},                       // not set: the own place, made private
        {QStringLiteral("relative"), own, own},      // not a path to trust
        {open_dir, own, own},                        // others may enter it
        {base + QStringLiteral("/link"), own, own},  // a link is not the directory
        {deep_private, own, own},
        {open_dir, shared_dir, QString()},  // an own place someone opened up
        {open_dir, base + QStringLiteral("/link"), QString()},
        {open_dir, QString(), QString()},  // no home known
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.runtime.toStdString() + " | " + r.own.toStdString());
        QString why;
        EXPECT_EQ(choose_handover_directory(r.runtime, r.own, &why), r.chosen);
        EXPECT_EQ(why.isEmpty(), !r.chosen.isEmpty()) << why.toStdString();
    }
    const std::string mine = std::to_string(::geteuid()) + " 448";  // 0700
    EXPECT_EQ(owner_and_mode(own), mine);
    EXPECT_EQ(owner_and_mode(base + QStringLiteral("/cache")), mine);
    // Only looking, nothing is made: where the own place is not there nobody listens.
    const QString elsewhere = base + QStringLiteral("/elsewhere/vorn-guard");
    QString why;
    EXPECT_EQ(choose_handover_directory(QString(), elsewhere, &why, false), QString());
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/elsewhere")));
    EXPECT_EQ(choose_handover_directory(QString(), own, &why, false), own);
    if (::geteuid() == 0) {
        // Private but another user's, as runtime directory and as own place.
        const QString theirs = made(QStringLiteral("theirs"), 0700);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        EXPECT_EQ(choose_handover_directory(theirs, own, &why), own);
        EXPECT_EQ(choose_handover_directory(open_dir, theirs, &why), QString());
        EXPECT_TRUE(why.contains(QStringLiteral("uid 65534"))) << why.toStdString();
    }
}

TEST_F(Program, WhereTheOwnPlaceIsTooDeepTheSocketGoesToARecordedDirectoryInTmp) {
    const QString own = dir_.path() + u'/' + QString(100, u'x') + QStringLiteral("/vorn-guard");
    const QString record = handover_record_path(own);
    QStringList made;
    struct remove_made {
        QStringList& dirs;
        ~remove_made() {
            for (const QString& d : dirs) QDir(d).removeRecursively();
        }
    } cleanup{made};
    QString why;
    const QString first = choose_handover_directory(QString(), own, &why);
    made << first;
    ASSERT_TRUE(first.startsWith(QStringLiteral("/tmp/vorn-guard-"))) << why.toStdString();
    EXPECT_EQ(owner_and_mode(first), std::to_string(::geteuid()) + " 448");
    EXPECT_EQ(file_bytes(record), first.toUtf8() + '\n');
    // Every later start, and one that only looks, finds the same one; the socket fits there.
    EXPECT_EQ(choose_handover_directory(QString(), own, &why), first);
    EXPECT_EQ(choose_handover_directory(QString(), own, &why, false), first);
    {
        handover_claim claim = claim_or_hand_over(first, QString());
        EXPECT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    }
    // Gone, as after a boot: looking makes nothing, a start makes a new one and records it.
    ASSERT_TRUE(QDir(first).removeRecursively());
    EXPECT_EQ(choose_handover_directory(QString(), own, &why, false), QString());
    EXPECT_FALSE(QFileInfo::exists(first));
    const QString second = choose_handover_directory(QString(), own, &why);
    made << second;
    ASSERT_TRUE(second.startsWith(QStringLiteral("/tmp/vorn-guard-"))) << why.toStdString();
    EXPECT_NE(second, first);
    EXPECT_EQ(file_bytes(record), second.toUtf8() + '\n');

    // A recorded place that is there but will not do is refused, and the record stays.
    const QString open_dir = dir_.path() + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(open_dir));
    ASSERT_EQ(::chmod(QFile::encodeName(open_dir).constData(), 0755), 0);
    const QString link = dir_.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(second, link));
    QStringList refused{open_dir, link, QStringLiteral("tmp/relative"),
                        second + QStringLiteral("/.."),
                        QStringLiteral("/tmp/") + QString(100, u'y')};
    if (::geteuid() == 0) {
        const QString theirs = dir_.path() + QStringLiteral("/theirs");
        ASSERT_TRUE(QDir().mkpath(theirs));
        ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0700), 0);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        refused << theirs;
    }
    for (const QString& named : refused) {
        SCOPED_TRACE(named.toStdString());
        ASSERT_TRUE(write_file(record, named.toUtf8() + '\n'));
        for (const bool make : {true, false}) {
            why.clear();
            EXPECT_EQ(choose_handover_directory(QString(), own, &why, make), QString());
            EXPECT_TRUE(why.contains(record)) << why.toStdString();
        }
        EXPECT_EQ(file_bytes(record), named.toUtf8() + '\n');
    }
}

TEST_F(Program, WithoutARuntimeDirectoryTheGuardsMeetInTheUsersOwnPlace) {
    const QString cache = path(QStringLiteral("cache"));
    change_environment_ = [&cache](QProcessEnvironment& env) {
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    };
    // The name in /tmp that earlier versions used, taken first by another user, is in nobody's
    // way.
    const QByteArray squat = "/tmp/vorn-guard-" + QByteArray::number(::geteuid());
    const bool squatted = ::geteuid() == 0 && ::mkdir(squat.constData(), 0700) == 0;
    struct unsquat {
        bool on;
        const QByteArray& dir;
        ~unsquat() {
            if (on) ::rmdir(dir.constData());
        }
    } cleanup{squatted, squat};
    if (squatted) {
        ASSERT_EQ(::chown(squat.constData(), 65534, 65534), 0);
    }

    // With nobody running, a start without a display makes nothing it would leave behind.
    QProcess* lone =
        start_without_display({QStringLiteral("--config"), path(QStringLiteral("x.ini"))});
    EXPECT_EQ(finished(lone), 1);
    EXPECT_TRUE(lone->readAllStandardError().startsWith("vorn-guard: no display found;"));
    EXPECT_FALSE(QFileInfo::exists(cache));

    const QString a = path(QStringLiteral("a.ini"));
    QProcess* holder = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << holder->readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(handover_socket_path(cache + QStringLiteral("/vorn-guard"))));
    const QString b = path(QStringLiteral("b.ini"));
    QProcess* second = start({QStringLiteral("--config"), b});
    EXPECT_EQ(finished(second), 0) << second->readAllStandardError().toStdString();
    const QString c = path(QStringLiteral("c.ini"));
    QProcess* ssh = start_without_display({QStringLiteral("--config"), c});
    EXPECT_EQ(finished(ssh), 0) << ssh->readAllStandardError().toStdString();
    EXPECT_TRUE(window_logged(b) && window_logged(c));
    EXPECT_EQ(stop(holder), 0);
    EXPECT_TRUE(file_bytes(c).startsWith("[confi]")) << "c.ini's guard was not held to the end";
}

TEST_F(Program, AStartThatCannotBeReachedSaysSoInItsWindow) {
    // The own place is there but open to others, and there is no runtime directory.
    const QString cache = path(QStringLiteral("cache"));
    ASSERT_TRUE(QDir().mkpath(cache + QStringLiteral("/vorn-guard")));
    ASSERT_EQ(::chmod(QFile::encodeName(cache + QStringLiteral("/vorn-guard")).constData(), 0755),
              0);
    change_environment_ = [&cache](QProcessEnvironment& env) {
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    };
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* alone = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << alone->readAllStandardError().toStdString();
    const QString notice = QStringLiteral("无法与其他启动共用一个进程，每次启动将单独运行：");
    EXPECT_TRUE(wait_until(
        [&] { return QString::fromUtf8(file_bytes(log_path_for(a))).contains(notice); }, 10000))
        << file_bytes(log_path_for(a)).toStdString();
    EXPECT_TRUE(
        QString::fromUtf8(file_bytes(log_path_for(a))).contains(QStringLiteral("mode 0755")));
    EXPECT_EQ(stop(alone), 0);
}

TEST_F(Program, AStartWaitsWhileAnotherHoldsTheLockWithoutListening) {
    // This test stands for a start that found nobody and has taken the lock, but listens not yet.
    const int fd = ::open(QFile::encodeName(handover_lock_path(runtime_.path())).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const QString file = path(QStringLiteral("a.ini"));
    handover_claim claim = claim_or_hand_over(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::no_answer) << "two would listen at once";
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_FALSE(QFileInfo::exists(handover_socket_path(runtime_.path())));
    // The other start gives up within the wait: this one listens then.
    std::thread other([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fd);
    });
    claim = claim_or_hand_over(runtime_.path(), file, 5000);
    other.join();
    EXPECT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    EXPECT_TRUE(QFileInfo::exists(handover_socket_path(runtime_.path())));
}

TEST_F(Program, AnotherUsersConnectionIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to connect as another user";
    handover_claim claim = claim_or_hand_over(runtime_.path(), QString());
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    int asked = 0;
    claim.server->set_handler([&asked](const QString&) {
        ++asked;
        return QString();
    });
    // Open the way to the socket for everyone, so only the peer check stands in the way.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime_.path()).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(claim.server->socket_path()).constData(), 0777), 0);
    const QString client = QStringLiteral(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "    s.sendall(b'open\\0/tmp/x.ini\\0')\n"
        "    print(repr(s.recv(100)))\n"
        "except OSError:\n"
        "    print(repr(b''))\n");
    // The same client as this user gets its answer, so the client itself is sound.
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as this user");
        QProcess p;
        QStringList args{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), client,
                         claim.server->socket_path()};
        if (as_nobody) {
            args = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups")} +
                   args;
            p.start(QStringLiteral("setpriv"), args);
        } else {
            p.start(args.takeFirst(), args);
        }
        ASSERT_TRUE(wait_until([&p] { return p.state() == QProcess::NotRunning; }, 10000));
        const QByteArray out = p.readAllStandardOutput().trimmed();
        EXPECT_EQ(out, as_nobody ? QByteArray("b''") : QByteArray("b'ok\\n'"))
            << p.readAllStandardError().toStdString();
        EXPECT_EQ(asked, 1);
    }
}

// A request names its file in bytes. Bytes that are not UTF-8 would become another name on the
// way in (U+FFFD for the odd ones), so such a request is answered with the reason and never
// reaches the guards; the same request with a plain name does.
TEST_F(Program, AHandedOverNameThatIsNotUtf8IsRefused) {
    QStringList asked;
    handover_claim claim = listen_recording(asked);
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    const QString client = QStringLiteral(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(b'open\\0'+bytes.fromhex(sys.argv[2])+b'\\0')\n"
        "sys.stdout.buffer.write(s.recv(1000))\n");
    const struct {
        QByteArray name;
        bool taken;
    } rows[] = {
        {QByteArray("/tmp/x\xFF.ini"), false},
        {QByteArray("/tmp/x\xED\xA0\x80.ini"), false},
        {QByteArray("/tmp/x.ini"), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name.toHex().toStdString());
        asked.clear();
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), client, claim.server->socket_path(),
                 QString::fromLatin1(r.name.toHex())});
        ASSERT_TRUE(wait_until([&p] { return p.state() == QProcess::NotRunning; }, 10000));
        const QByteArray answer = p.readAllStandardOutput();
        if (r.taken) {
            EXPECT_EQ(answer, "ok\n") << p.readAllStandardError().toStdString();
            EXPECT_EQ(asked, QStringList{QString::fromUtf8(r.name)});
        } else {
            EXPECT_TRUE(answer.startsWith("no the settings file name /tmp/x\\x"))
                << answer.toStdString() << p.readAllStandardError().toStdString();
            EXPECT_TRUE(answer.contains("not valid UTF-8")) << answer.toStdString();
            EXPECT_TRUE(asked.isEmpty());
        }
    }
}

TEST_F(Program, ASocketLeftByAKilledCopyDoesNotBlockTheNext) {
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* killed = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << killed->readAllStandardError().toStdString();
    killed->kill();
    ASSERT_EQ(finished(killed), -2);
    ASSERT_TRUE(QFileInfo::exists(handover_socket_path(runtime_.path())))
        << "the killed copy left no socket, so this tests nothing";

    const QString b = path(QStringLiteral("b.ini"));
    QProcess* next = start({QStringLiteral("--config"), b});
    ASSERT_TRUE(window_logged(b)) << next->readAllStandardError().toStdString();
    EXPECT_EQ(next->state(), QProcess::Running);
    // It listens: later starts hand over to it, on its own file and on a new one.
    QProcess* same = start({QStringLiteral("--config"), b});
    EXPECT_EQ(finished(same), 0) << same->readAllStandardError().toStdString();
    const QString c = path(QStringLiteral("c.ini"));
    QProcess* more = start({QStringLiteral("--config"), c});
    EXPECT_EQ(finished(more), 0) << more->readAllStandardError().toStdString();
    ASSERT_TRUE(window_logged(c));
    EXPECT_EQ(stop(next), 0);
    EXPECT_EQ(starts_logged(log_path_for(b), b), 1) << "a second window was opened on b.ini";
    // Both guards closed the normal way: each file was made at its first save.
    EXPECT_TRUE(file_bytes(b).startsWith("[confi]"));
    EXPECT_TRUE(file_bytes(c).startsWith("[confi]"));
    EXPECT_FALSE(QFileInfo::exists(handover_socket_path(runtime_.path())));
}

TEST_F(Program, AStartWithoutADisplayHandsItsFileToTheRunningOne) {
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* running = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << running->readAllStandardError().toStdString();

    // A new file gets its window in the running process; the file it already has, no second.
    const QString b = path(QStringLiteral("b.ini"));
    for (const QString& file : {b, a}) {
        SCOPED_TRACE(file.toStdString());
        QProcess* ssh = start_without_display({QStringLiteral("--config"), file});
        EXPECT_EQ(finished(ssh), 0) << ssh->readAllStandardError().toStdString();
    }
    EXPECT_TRUE(window_logged(b));
    EXPECT_EQ(running->state(), QProcess::Running);
    EXPECT_EQ(stop(running), 0);
    EXPECT_EQ(starts_logged(log_path_for(a), a), 1) << "a second window was opened on a.ini";
    EXPECT_TRUE(file_bytes(b).startsWith("[confi]")) << "b.ini's guard was not held to the end";
}

// A deploy script's maintenance: without a running program it is written into the file; with one
// the guard of that file takes it, and a file whose guard is not open gets it written.
TEST_F(Program, MaintenanceFromTheCommandLineReachesTheGuardOrItsFile) {
    const QString a = path(QStringLiteral("a.ini"));
    const QString b = path(QStringLiteral("b.ini"));
    QProcess* alone =
        start_without_display({QStringLiteral("--maintenance"), a, QStringLiteral("30m")});
    EXPECT_EQ(finished(alone), 0) << alone->readAllStandardError().toStdString();
    EXPECT_TRUE(alone->readAllStandardOutput().contains("written into the file"));
    EXPECT_TRUE(file_bytes(a).contains("[maintenance]\nuntil=")) << file_bytes(a).toStdString();

    QProcess* running = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << running->readAllStandardError().toStdString();
    EXPECT_TRUE(wait_until(
        [&] { return file_bytes(log_path_for(a)).contains("in maintenance until"); }, 20000));
    for (const auto& [file, length] :
         {std::pair{a, QStringLiteral("end")}, std::pair{b, QStringLiteral("2h")}}) {
        SCOPED_TRACE(file.toStdString());
        QProcess* script = start_without_display({QStringLiteral("--maintenance"), file, length});
        EXPECT_EQ(finished(script), 0) << script->readAllStandardError().toStdString();
        EXPECT_TRUE(script->readAllStandardOutput().contains("told to the running vorn-guard"));
    }
    EXPECT_TRUE(wait_until(
        [&] { return file_bytes(log_path_for(a)).contains("maintenance ended by the operator"); },
        20000));
    EXPECT_FALSE(file_bytes(a).contains("until=")) << file_bytes(a).toStdString();
    EXPECT_TRUE(file_bytes(b).contains("[maintenance]\nuntil=")) << file_bytes(b).toStdString();
    EXPECT_EQ(starts_logged(log_path_for(b), b), 0) << "no window is opened for a maintenance";
    EXPECT_EQ(stop(running), 0);

    QProcess* wrong =
        start_without_display({QStringLiteral("--maintenance"), a, QStringLiteral("soon")});
    EXPECT_EQ(finished(wrong), 2);
}

TEST_F(Program, AStartWithoutADisplaySaysWhyTheRunningOneRefused) {
    QStringList asked;
    handover_claim claim = listen_recording(
        asked, QStringLiteral("the running vorn-guard is closing; start it again"));
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    QProcess* ssh = start_without_display({QStringLiteral("--config"), QStringLiteral("c.ini")});
    EXPECT_EQ(finished(ssh), 1);
    const QString err = QString::fromLocal8Bit(ssh->readAllStandardError());
    EXPECT_EQ(err.toStdString(), "vorn-guard: the running vorn-guard is closing; start it again\n");
    EXPECT_EQ(asked.join(u'|').toStdString(), path(QStringLiteral("c.ini")).toStdString());
}

TEST_F(Program, AStartWithoutADisplayAndNobodyRunningLeavesNothingBehind) {
    const QString a = path(QStringLiteral("a.ini"));
    // Nothing there; and what a killed copy leaves, a socket nobody listens on and a free lock.
    for (const bool left_by_killed_copy : {false, true}) {
        SCOPED_TRACE(left_by_killed_copy ? "after a killed copy" : "nothing there");
        if (left_by_killed_copy) {
            QProcess* killed = start({QStringLiteral("--config"), a});
            ASSERT_TRUE(window_logged(a)) << killed->readAllStandardError().toStdString();
            killed->kill();
            ASSERT_EQ(finished(killed), -2);
        }
        const auto runtime_files = [this] {
            return QDir(runtime_.path())
                .entryList(QDir::System | QDir::Files)
                .join(u' ')
                .toStdString();
        };
        const std::string before = runtime_files();
        QProcess* ssh = start_without_display({QStringLiteral("--config"), a});
        EXPECT_EQ(finished(ssh), 1);
        const QString err = QString::fromLocal8Bit(ssh->readAllStandardError());
        EXPECT_TRUE(err.startsWith(QStringLiteral("vorn-guard: no display found;")))
            << err.toStdString();
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
        EXPECT_EQ(runtime_files(), before);
        // Nor does it stand in the way of a start that can hold the guards.
        const QString b =
            path(left_by_killed_copy ? QStringLiteral("c.ini") : QStringLiteral("b.ini"));
        QProcess* next = start({QStringLiteral("--config"), b});
        ASSERT_TRUE(window_logged(b)) << next->readAllStandardError().toStdString();
        EXPECT_EQ(next->state(), QProcess::Running);
        EXPECT_EQ(stop(next), 0);
    }
}

TEST_F(Program, HandOverOnlyNeverListens) {
    const QString file = path(QStringLiteral("a.ini"));
    const QString lock = handover_lock_path(runtime_.path());
    const QString socket = handover_socket_path(runtime_.path());
    // Nothing there: no lock file made, no socket.
    handover_claim claim = hand_over_only(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::nobody) << claim.why.toStdString();
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_FALSE(QFileInfo::exists(lock));
    EXPECT_FALSE(QFileInfo::exists(socket));
    // A lock held by a start that listens not yet: it waits, then gives up; it takes no lock a
    // start that can listen would then wait for.
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    claim = hand_over_only(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::no_answer) << claim.why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket));
    ::close(fd);
    claim = hand_over_only(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::nobody) << claim.why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket));
    claim = claim_or_hand_over(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
}

// A client of the hand-over socket that opens connections, as fast as they are taken, until it
// holds `count` or 5 s have passed, and holds them until its standard input closes; every other
// one carries a request cut short. It prints how many connections it got.
QProcess* start_flood(const QString& socket, int count) {
    const QString client = QStringLiteral(
        "import socket,sys,time\n"
        "held=[]\n"
        "end=time.monotonic()+5\n"
        "while len(held)<int(sys.argv[2]) and time.monotonic()<end:\n"
        "    s=socket.socket(socket.AF_UNIX)\n"
        "    s.setblocking(False)\n"
        "    try:\n"
        "        s.connect(sys.argv[1])\n"
        "        if len(held)%2: s.send(b'open\\0/tmp/cut-short')\n"
        "        held.append(s)\n"
        "    except OSError:\n"
        "        s.close()\n"
        "        time.sleep(0.002)\n"
        "print(len(held),flush=True)\n"
        "sys.stdin.read()\n");
    auto* p = new QProcess;
    p->start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), client, socket, QString::number(count)});
    return p;
}

TEST_F(Program, AFloodOfConnectionsDoesNotShutTheHandOver) {
    // Descriptors the running program may still open: fewer than the open requests it keeps (so
    // accepting one more fails), and more.
    for (const int spare : {16, 100}) {
        SCOPED_TRACE(spare);
        const QString a = path(QStringLiteral("a%1.ini").arg(spare));
        QProcess* running = start({QStringLiteral("--config"), a});
        ASSERT_TRUE(window_logged(a)) << running->readAllStandardError().toStdString();
        QTest::qWait(300);  // whatever it opens once its window is up
        const auto pid = static_cast<pid_t>(running->processId());
        const qsizetype open_now =
            QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                .size();
        ASSERT_GT(open_now, 0);
        const rlimit lower{static_cast<rlim_t>(open_now + spare),
                           static_cast<rlim_t>(open_now + spare)};
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0) << std::strerror(errno);

        const QString socket = handover_socket_path(runtime_.path());
        std::unique_ptr<QProcess> flood(start_flood(socket, 300));
        // Past the bound on open requests the socket stays; short of it, accepting fails, Qt's
        // server goes with its socket, and the program listens again.
        bool gone_for_a_while = false;
        ASSERT_TRUE(wait_until(
            [&] {
                gone_for_a_while = gone_for_a_while || !QFileInfo::exists(socket);
                return flood->canReadLine();
            },
            30000))
            << flood->readAllStandardError().toStdString();
        const int held = flood->readLine().trimmed().toInt();
        EXPECT_GT(held, spare) << "the flood never outgrew the descriptors, so this tests nothing";
        EXPECT_EQ(gone_for_a_while, spare < handover_server::most_open);

        // With the flood still connected, a start hands over well within its 15 s wait.
        const QString b = path(QStringLiteral("b%1.ini").arg(spare));
        QProcess* next = start({QStringLiteral("--config"), b});
        EXPECT_EQ(finished(next, 8000), 0) << next->readAllStandardError().toStdString();
        EXPECT_TRUE(window_logged(b));
        EXPECT_TRUE(QFileInfo::exists(socket));
        EXPECT_EQ(running->state(), QProcess::Running);
        flood->closeWriteChannel();
        flood->waitForFinished(5000);
        EXPECT_EQ(stop(running), 0);
    }
}

TEST_F(Program, ARequestCutShortIsDroppedWhileOthersAreAnswered) {
    QStringList asked;
    handover_claim claim = listen_recording(asked);
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    // Sends a request without its last zero byte, then says after how many seconds the
    // connection was closed, and what came back.
    const QString client = QStringLiteral(
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(b'open\\0/tmp/cut-short')\n"
        "t=time.monotonic()\n"
        "s.settimeout(10)\n"
        "try:\n"
        "    got=s.recv(100)\n"
        "    print('%.1f %r' % (time.monotonic()-t, got))\n"
        "except OSError:\n"
        "    print('still open')\n");
    QProcess cut;
    cut.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-c"), client, claim.server->socket_path()});
    ASSERT_TRUE(cut.waitForStarted());
    // Meanwhile a whole request is answered at once.
    QProcess* whole = start({QStringLiteral("--config"), QStringLiteral("w.ini")});
    EXPECT_EQ(finished(whole, 8000), 0) << whole->readAllStandardError().toStdString();
    EXPECT_EQ(asked, QStringList{path(QStringLiteral("w.ini"))});
    ASSERT_TRUE(wait_until([&cut] { return cut.state() == QProcess::NotRunning; }, 15000));
    const QList<QByteArray> said = cut.readAllStandardOutput().trimmed().split(' ');
    ASSERT_EQ(said.size(), 2) << said.join(' ').toStdString();
    EXPECT_EQ(said[1], "b''") << "an answer to a request never finished";
    const double after = said[0].toDouble();
    EXPECT_GE(after, 1.0);
    EXPECT_LE(after, 4.0);
    EXPECT_EQ(asked.size(), 1);
}

TEST_F(Program, AStartWhileTheRunningOneClosesDownTakesOverAfterIt) {
    // A session bus that takes connections and never answers: each keyring call at the close
    // then waits out its bound, so the closing takes seconds.
    local_server silent_bus;
    ASSERT_TRUE(silent_bus.listen(path(QStringLiteral("silent-bus"))))
        << silent_bus.error_text().toStdString();
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* closing = start({QStringLiteral("--config"), a}, QString(),
                              QStringLiteral("unix:path=") + silent_bus.path());
    ASSERT_TRUE(window_logged(a)) << closing->readAllStandardError().toStdString();
    closing->terminate();
    QTest::qWait(500);  // well inside the close's keyring wait
    ASSERT_EQ(closing->state(), QProcess::Running) << "the close was quicker than this test";
    const QString b = path(QStringLiteral("b.ini"));
    QProcess* next = start({QStringLiteral("--config"), b});
    EXPECT_EQ(finished(closing), 0);
    ASSERT_TRUE(window_logged(b)) << next->readAllStandardError().toStdString();
    EXPECT_EQ(next->state(), QProcess::Running) << next->readAllStandardError().toStdString();
    EXPECT_EQ(stop(next), 0);
}

TEST_F(Program, OfTwoStartsAtOnceOneHoldsBothGuards) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QString x = path(QStringLiteral("x%1.ini").arg(round));
        const QString y = path(QStringLiteral("y%1.ini").arg(round));
        QProcess* one = start({QStringLiteral("--config"), x});
        QProcess* two = start({QStringLiteral("--config"), y});
        ASSERT_TRUE(window_logged(x) && window_logged(y));
        // One of them handed over and ended; the other holds both windows.
        ASSERT_TRUE(wait_until(
            [&] {
                return one->state() == QProcess::NotRunning || two->state() == QProcess::NotRunning;
            },
            20000));
        QProcess* ended = one->state() == QProcess::NotRunning ? one : two;
        QProcess* holder = ended == one ? two : one;
        EXPECT_EQ(finished(ended), 0) << ended->readAllStandardError().toStdString();
        EXPECT_EQ(holder->state(), QProcess::Running);
        EXPECT_EQ(stop(holder), 0);
        EXPECT_TRUE(QFileInfo::exists(x));
        EXPECT_TRUE(QFileInfo::exists(y));
    }
}

TEST_F(Program, ConfigTakesAFileThatServesAndRefusesOneThatCannot) {
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("a directory")));
    ASSERT_TRUE(write_file(path(QStringLiteral("kept.ini")), "[confi]\nip=192.0.2.9\n[x]\nk=v\n"));
    ASSERT_TRUE(write_file(path(QStringLiteral("plain file")), "x"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("fifo.ini"))).constData(), 0600), 0);
    ASSERT_TRUE(write_file(path(QStringLiteral("locked.ini")), "[confi]\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("locked.ini"))).constData(), 0), 0);
    ASSERT_TRUE(write_file(path(QStringLiteral("target.ini")), "[confi]\n"));
    ASSERT_TRUE(
        QFile::link(path(QStringLiteral("target.ini")), path(QStringLiteral("theirs.ini"))));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown(QFile::encodeName(path(QStringLiteral("theirs.ini"))).constData(), 65534,
                           65534),
                  0);
    }

    // given, where it runs from (relative to the temporary directory), the file it must guard
    // (empty: it must refuse), and a word the refusal names.
    const struct {
        const char* given;
        const char* cwd;
        const char* guarded;
        const char* refusal;
    } rows[] = {
        {"kept.ini", "", "kept.ini", ""},
        {"../rel.ini", "a directory", "rel.ini", ""},
        {"new/deeper/m.ini", "", "new/deeper/m.ini", ""},  // missing, with its directories
        {"a directory", "", "", "a directory"},
        {"fifo.ini", "", "", "fifo.ini"},
        {"plain file/x.ini", "", "", "plain file"},
        {"locked.ini", "", "", root ? "" : "locked.ini"},  // root reads it anyway
        {"theirs.ini", "", "", root ? "uid 65534" : ""},   // only root can give a link away
        {"web.log", "", "", "web.log"},  // the name of a log: another guard's, web.ini's
        {"web-alerts.queue", "", "", "web-alerts.queue"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.given);
        if (QByteArray(r.guarded).isEmpty() && QByteArray(r.refusal).isEmpty()) continue;
        const QString cwd = path(QString::fromUtf8(r.cwd));
        QProcess* p = start({QStringLiteral("--config"), QString::fromUtf8(r.given)}, cwd);
        if (*r.refusal != '\0') {
            EXPECT_EQ(finished(p), 1) << "no refusal, or an empty window";
            const QString err = QString::fromLocal8Bit(p->readAllStandardError());
            EXPECT_TRUE(err.startsWith(QStringLiteral("vorn-guard: "))) << err.toStdString();
            EXPECT_TRUE(err.contains(QString::fromUtf8(r.refusal))) << err.toStdString();
            continue;
        }
        const QString file = path(QString::fromUtf8(r.guarded));
        ASSERT_TRUE(window_logged(file)) << p->readAllStandardError().toStdString();
        EXPECT_EQ(stop(p), 0);
        EXPECT_TRUE(file_bytes(file).startsWith("[confi]")) << "not saved at close";
        EXPECT_TRUE(QFileInfo::exists(log_path_for(file)));
    }
    EXPECT_TRUE(file_bytes(path(QStringLiteral("kept.ini"))).contains("\nip=192.0.2.9\n"));
    EXPECT_TRUE(file_bytes(path(QStringLiteral("kept.ini"))).contains("[x]\nk=v\n"));
}

// Two guards in one process keep their passwords apart, each under its own file's path.
}  // namespace
}  // namespace vorn::test
