// The guards of a process without a window: which files they are, the password from a file of
// the user's own where no keyring has it, the resume rule, and the status table.

#include "engine/cycle_runner.h"
#include "engine/guard_registry.h"
#include "engine/guard_seams.h"
#include "engine/guard_status.h"
#include "engine/outside_secret.h"
#include "engine/password_store.h"
#include "engine/settings_location.h"
#include "support/engine_wait.h"
#include "support/event_wait.h"
#include "support/fake_ssh.h"
#include "support/memory_keyring.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace vorn::test {
namespace {

// Writes `bytes` over any earlier content, then sets `mode` explicitly, because opening an
// existing file does not change its permissions. The default 0600 is a mode the secret reader
// accepts. A failed ASSERT here returns from this helper only; gtest still records the failure for
// the calling test.
void write_file(const QString& path, const QByteArray& bytes, mode_t mode = 0600) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// A uid that is not ours: files of another user can only be made by root.
constexpr uid_t other_uid = 4242;

// One row of the parameterised secret-file table, printed in test names through `name`.
struct secret_case {
    const char* name;
    mode_t mode;
    bool other_owner;  // the file (or, with `link`, the link itself) belongs to another uid
    const char* link;  // "" none, "own" an own link to it, "foreign" a link of another uid
    // Whether read_secret_file is expected to return the secret (true) or refuse with a reason
    // (false).
    bool taken;
};

class SecretFile : public ::testing::TestWithParam<secret_case> {};

TEST_P(SecretFile, TakenOnlyWhenPrivateAndTheUsersOwn) {
    const secret_case c = GetParam();
    // Handing a file or a link to `other_uid` needs chown rights, so rows that need it are skipped
    // when not run as root.
    const bool needs_root = c.other_owner || std::string(c.link) == "foreign";
    if (needs_root && ::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("pw"));
    // The file holds two lines, but the expected secret is only the first, without its newline.
    write_file(file, "s3cret\nsecond line\n", c.mode);
    QString read_path = file;
    // The file itself changes owner only when no link is asked for; with a link, only the link's
    // own owner is changed below.
    if (c.other_owner && std::string(c.link).empty()) {
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), other_uid, other_uid), 0);
    }
    if (std::string(c.link) != "") {
        read_path = dir.filePath(QStringLiteral("link"));
        // The relative target "pw" resolves against the link's own directory, so the link points
        // at the file written above.
        ASSERT_EQ(::symlink("pw", QFile::encodeName(read_path).constData()), 0);
        if (std::string(c.link) == "foreign") {
            // lchown changes the owner of the link itself, not of the file it points to.
            ASSERT_EQ(::lchown(QFile::encodeName(read_path).constData(), other_uid, other_uid), 0);
        }
    }
    // Reads through the link when there is one, so the link rows test how links are followed.
    const secret_file_read read = read_secret_file(read_path);
    if (c.taken) {
        ASSERT_TRUE(read.secret.has_value()) << read.refusal.toStdString();
        EXPECT_EQ(*read.secret, QStringLiteral("s3cret"));
    } else {
        EXPECT_FALSE(read.secret.has_value());
        // A refusal leaves `secret` unset and explains itself in `refusal`, which must contain
        // this phrase.
        EXPECT_TRUE(read.refusal.contains(QStringLiteral("不予读取")))
            << read.refusal.toStdString();
    }
}

// 0600 and 0400 are taken, and any group or other bit (0640, 0644, 0604) is refused. An own link
// to a private file is taken, but an own link to a 0644 file is refused, so the mode is judged on
// the target. A foreign link to a private file is refused, so the link's owner counts too.
INSTANTIATE_TEST_SUITE_P(
    Modes, SecretFile,
    ::testing::Values(secret_case{"mode600", 0600, false, "", true},
                      secret_case{"mode400", 0400, false, "", true},
                      secret_case{"mode640", 0640, false, "", false},
                      secret_case{"mode644", 0644, false, "", false},
                      secret_case{"mode604", 0604, false, "", false},
                      secret_case{"otherOwner", 0600, true, "", false},
                      secret_case{"ownLink", 0600, false, "own", true},
                      secret_case{"ownLinkToReadable", 0644, false, "own", false},
                      secret_case{"foreignLink", 0600, false, "foreign", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Three shapes of path, each with its own refusal text: a directory (even at 0700), a file with no
// content, and a path that does not exist.
TEST(SecretFileShape, ADirectoryAnEmptyFileAndAMissingOneAreRefusedWithTheirReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString sub = dir.filePath(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkdir(sub));
    ::chmod(QFile::encodeName(sub).constData(), 0700);
    EXPECT_TRUE(read_secret_file(sub).refusal.contains(QStringLiteral("不是普通文件")));
    const QString empty = dir.filePath(QStringLiteral("empty"));
    // A file holding only a newline counts as empty, so the content is judged after its line end
    // is dropped.
    write_file(empty, "\n");
    EXPECT_TRUE(read_secret_file(empty).refusal.contains(QStringLiteral("是空的")));
    const secret_file_read missing = read_secret_file(dir.filePath(QStringLiteral("none")));
    EXPECT_FALSE(missing.secret);
    EXPECT_TRUE(missing.refusal.contains(QStringLiteral("无法读取")))
        << missing.refusal.toStdString();
}

// The guard's credential file wins over its password file. A refused source yields no password,
// and `problem` names the modes that were found.
TEST(OutsideSecret, TheCredentialComesBeforeThePasswordFileAndARefusalSaysWhy) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString settings = dir.filePath(QStringLiteral("web1.ini"));
    const QString creds = dir.filePath(QStringLiteral("creds"));
    ASSERT_TRUE(QDir().mkdir(creds));
    write_file(dir.filePath(QStringLiteral("web1.pw")), "from-file\n");
    // The credential name is the settings file's base name without ".ini", so "web1.ini" looks for
    // "creds/web1".
    EXPECT_EQ(credential_name_for(settings), QStringLiteral("web1"));

    // No credential for this guard: the file, relative to the settings file's directory.
    outside_secret got = secret_from_outside(settings, QStringLiteral("web1.pw"), creds);
    // The relative "web1.pw" is found beside the settings file, and its trailing newline is
    // dropped.
    EXPECT_EQ(got.password, QStringLiteral("from-file"));
    // Once a credential named like the guard exists, it is preferred over the password file that
    // is still there.
    write_file(creds + QStringLiteral("/web1"), "from-credential");
    got = secret_from_outside(settings, QStringLiteral("web1.pw"), creds);
    EXPECT_EQ(got.password, QStringLiteral("from-credential"));
    EXPECT_EQ(got.source, QStringLiteral("credential web1"));

    // What systemd grants a service's user through an ACL shows as a group bit: still taken.
    ::chmod(QFile::encodeName(creds + QStringLiteral("/web1")).constData(), 0640);
    // A credential at 0640 is still taken, unlike a password file with the same group bit.
    EXPECT_EQ(secret_from_outside(settings, QString(), creds).password,
              QStringLiteral("from-credential"));
    ::chmod(QFile::encodeName(creds + QStringLiteral("/web1")).constData(), 0644);
    ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("web1.pw"))).constData(), 0640);
    // With the credential at 0644 and the file at 0640, both sources are refused. The password
    // stays empty and the problem text quotes both modes.
    got = secret_from_outside(settings, QStringLiteral("web1.pw"), creds);
    EXPECT_TRUE(got.password.isEmpty());
    EXPECT_TRUE(got.problem.contains(QStringLiteral("0644")) &&
                got.problem.contains(QStringLiteral("0640")))
        << got.problem.toStdString();
    // Nothing configured: nothing to complain about.
    EXPECT_TRUE(secret_from_outside(settings, QString(), QString()).problem.isEmpty());
}

// The default settings file comes first, then the .ini files beside it that are valid guard names,
// then the listed files that still exist, each file once.
TEST(GuardFiles, TheDefaultTheNamedBesideItAndTheListedOnesEachOnce) {
    QTemporaryDir dir, elsewhere;
    ASSERT_TRUE(dir.isValid() && elsewhere.isValid());
    const QString conf = dir.filePath(QStringLiteral("conf.ini"));
    write_file(conf, "[confi]\n");
    write_file(dir.filePath(QStringLiteral("web.ini")), "[confi]\n");
    // A leading dash keeps this file out of the guards found beside the default.
    write_file(dir.filePath(QStringLiteral("-odd.ini")), "[confi]\n");  // not a guard's name
    write_file(dir.filePath(QStringLiteral("notes.txt")), "x");
    const QString given = elsewhere.filePath(QStringLiteral("prod.ini"));
    write_file(given, "[confi]\n");
    // The list of remembered guard files lives beside the default settings file.
    const QString list = known_guards_list_path(conf);
    EXPECT_EQ(list, dir.filePath(QStringLiteral("guards.list")));
    // An empty return means the file was accepted; any text is the reason for a refusal.
    EXPECT_TRUE(remember_guard_file(list, given).isEmpty());
    // The same file by another name is already there.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(given).constData(),
                  QFile::encodeName(elsewhere.filePath(QStringLiteral("alias.ini"))).constData()),
        0);
    // The alias resolves to the file already listed, so it is accepted without a second entry.
    EXPECT_TRUE(
        remember_guard_file(list, elsewhere.filePath(QStringLiteral("alias.ini"))).isEmpty());
    EXPECT_TRUE(
        remember_guard_file(list, elsewhere.filePath(QStringLiteral("gone.ini"))).isEmpty());
    // A relative path is refused with a reason and not written to the list.
    EXPECT_FALSE(remember_guard_file(list, QStringLiteral("relative.ini")).isEmpty());
    // Two entries: `given` and the nonexistent gone.ini. The alias added nothing.
    EXPECT_EQ(read_known_guards(list).size(), 2);

    QStringList refused;
    // gone.ini stays in the list but is left out here, and reported through `refused` instead.
    EXPECT_EQ(known_guard_files(conf, &refused),
              (QStringList{conf, dir.filePath(QStringLiteral("web.ini")), given}));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused.front().contains(QStringLiteral("gone.ini")));
    EXPECT_TRUE(refused.front().contains(QStringLiteral("no longer there")));
}

// The members are built in declaration order. dir_ must exist before here_ uses its path, and
// keyring_ before keyring_seam_ takes its seams. The scoped seams point program directory, keyring
// and SSH at test doubles, and undo that in reverse order.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // A fixed start time, so due times such as 10:05 can be compared exactly.
        server_->clock = at(10, 0);
    }
    // Waits for every background cycle to end before the fixture's members are torn down.
    void TearDown() override { EXPECT_TRUE(settle_background()); }

    // Writes a guard file with connection fields and a 5-minute `time`, plus `extra` lines.
    QString guard_file(const QString& name, const QByteArray& extra) {
        const QString path = dir_.filePath(name);
        write_file(path, "[confi]\nip=10.0.0.5\nport=22\nuser=root\ntime=5\n" + extra);
        return path;
    }

    QTemporaryDir dir_;
    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
    scoped_program_directory here_{dir_.path()};
    memory_keyring keyring_;
    scoped_keyring keyring_seam_{keyring_.seams()};
    scoped_guard_seams seams_{fake_seams(server_)};
};

// conf resumes with a private password file. web's password file is readable by others, so web
// must not start. idle has no resume line and stays idle.
TEST_F(Registry, ArmedGuardsResumeAndOneWithoutItsSecretSaysWhyItDidNotStart) {
    const QString conf =
        guard_file(QStringLiteral("conf.ini"),
                   "resume=1\narmed_service=2\narmed_time=5\npassword_file=conf.pw\n");
    write_file(dir_.filePath(QStringLiteral("conf.pw")), "secret\n");
    const QString web =
        guard_file(QStringLiteral("web.ini"),
                   "resume=1\narmed_service=2\narmed_time=5\npassword_file=web.pw\n");
    write_file(dir_.filePath(QStringLiteral("web.pw")), "secret\n", 0644);
    const QString idle = guard_file(QStringLiteral("idle.ini"), "password_file=conf.pw\n");
    QStringList said;
    // The callback collects every line the registry reports, so the tests can check what it said.
    guard_registry registry(settings_path(), [&said](const QString& line) { said << line; });
    registry.load();
    ASSERT_EQ(registry.guards().size(), 3u);

    const guard_snapshot& running = registry.find(conf)->snapshot();
    // Resumed with armed_time=5 at 10:00, the first check falls due at 10:05.
    EXPECT_EQ(running.next_check, at(10, 5));
    EXPECT_EQ(running.service_name, QStringLiteral("Nginx"));
    const guard_snapshot& refused = registry.find(web)->snapshot();
    // A next_check of 0 means the guard is not counting down.
    EXPECT_EQ(refused.next_check, 0);
    // The reason for not starting tells the operator how to make the file private.
    EXPECT_TRUE(refused.not_started.contains(QStringLiteral("chmod 600")))
        << refused.not_started.toStdString();
    EXPECT_EQ(registry.find(idle)->snapshot().next_check, 0);
    EXPECT_TRUE(said.join(u'\n').contains(QStringLiteral("web: guard not resumed")))
        << said.join(u'\n').toStdString();

    // The status as --status prints it: the refused guard says why, none has failed yet.
    QList<guard_status_row> rows;
    for (const auto& g : registry.guards()) {
        rows << status_row_of(guard_name_of(g->snapshot().settings_file), g->snapshot());
    }
    // Exit code 0: a guard that was refused at start counts as not failing here.
    EXPECT_EQ(status_exit_code(rows), 0);
    const std::string table = status_table(rows);
    EXPECT_NE(table.find("conf"), std::string::npos);
    EXPECT_NE(table.find("守护中"), std::string::npos);
    EXPECT_NE(table.find("尚未检查"), std::string::npos);

    // The cycle runs with the password from the file, and the keyring never got it.
    server_->clock = at(10, 5);
    // At the due time, refresh_countdown starts the cycle in the background, and settle_background
    // waits for it.
    registry.find(conf)->refresh_countdown();
    ASSERT_TRUE(settle_background());
    ASSERT_FALSE(server_->calls().empty());
    // The first SSH call opens the session with the password read from conf.pw.
    EXPECT_EQ(server_->calls().at(0), "open 10.0.0.5:22 root secret");
    // A password taken from a file is not copied into the keyring.
    EXPECT_TRUE(keyring_.entries.empty());

    // Ended without writing: a file edited meanwhile stays as edited, and a reload reads it.
    write_file(web,
               "[confi]\nip=10.0.0.6\nport=22\nuser=root\ntime=5\nresume=1\narmed_service=2\n"
               "armed_time=5\npassword_file=conf.pw\n");
    // reload rereads the edited file. web now uses the private conf.pw, so it resumes with the new
    // address.
    registry.reload();
    ASSERT_EQ(registry.guards().size(), 3u);
    EXPECT_NE(registry.find(web)->snapshot().next_check, 0);
    EXPECT_EQ(registry.find(web)->snapshot().fields.ip, QStringLiteral("10.0.0.6"));
    // end_all leaves the files as they are, so the edited address is still on disk afterwards.
    registry.end_all();
    QFile f(web);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("ip=10.0.0.6\n"));
}

TEST_F(Registry, GuardsArmedTogetherFallDueApartWithinTheirIntervalAndAgainAfterAReload) {
    write_file(dir_.filePath(QStringLiteral("g.pw")), "secret\n");
    QStringList files;
    for (const char* name : {"conf", "a", "b", "c", "d"}) {
        files << guard_file(QString::fromLatin1(name) + QStringLiteral(".ini"),
                            "resume=1\narmed_service=2\narmed_time=5\npassword_file=g.pw\n");
    }
    guard_registry registry(settings_path());
    registry.load();
    const auto first_checks = [&] {
        std::vector<date_time> at_times;
        for (const QString& f : files) at_times.push_back(registry.find(f)->snapshot().next_check);
        return at_times;
    };
    // Guards armed together get distinct first checks after 10:00 and no later than their full
    // 5-minute interval.
    const std::vector<date_time> spread = first_checks();
    for (const date_time t : spread) {
        EXPECT_GT(t, at(10, 0));
        EXPECT_LE(t, at(10, 5));
    }
    EXPECT_EQ(std::set<date_time>(spread.begin(), spread.end()).size(), spread.size());
    // After a reload each guard gets the same first check again, so the spread is fixed for each
    // guard, not drawn anew at each load.
    registry.reload();
    EXPECT_EQ(first_checks(), spread);

    // Armed alone by the operator, a guard counts down its whole interval as before.
    guard_object* one = registry.find(files[1]);
    // Arming one guard by hand gives the full interval: 10:00 plus 5 minutes.
    one->arm(2, 5);
    EXPECT_EQ(one->snapshot().next_check, at(10, 5));
}

TEST_F(Registry, GuardsOnOneLoginLogInOncePerRoundAndAnotherUserAlone) {
    // This second set of seams replaces the fixture's for this test, and its true flag lets guards
    // share a login.
    const scoped_guard_seams sharing(fake_seams(server_), true);
    write_file(dir_.filePath(QStringLiteral("g.pw")), "secret\n");
    const QByteArray armed = "resume=1\narmed_service=2\narmed_time=5\npassword_file=g.pw\n";
    guard_file(QStringLiteral("conf.ini"), armed);
    guard_file(QStringLiteral("web.ini"), armed);
    write_file(dir_.filePath(QStringLiteral("admin.ini")),
               "[confi]\nip=10.0.0.5\nport=22\nuser=admin\ntime=5\n" + armed);
    guard_registry registry(settings_path());
    registry.load();
    ASSERT_EQ(registry.guards().size(), 3u);
    // The round: every guard falls due.
    server_->clock = at(10, 5);
    for (const auto& g : registry.guards()) g->refresh_countdown();
    ASSERT_TRUE(settle_background());
    const std::vector<std::string> calls = server_->calls();
    // conf and web share address, port and user root, so only one session is opened for them.
    // admin logs in on its own.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open 10.0.0.5:22 root secret"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "open 10.0.0.5:22 admin secret"), 1);
    for (const auto& g : registry.guards()) {
        EXPECT_EQ(g->snapshot().last_success, std::optional<bool>(true))
            << g->snapshot().settings_file.toStdString();
    }
}

TEST_F(Registry, ACheckWaitingLongForItsTurnSaysSoAndRunsOnceASlotIsFree) {
    // Only one cycle may run at a time while this object lives.
    const scoped_cycle_slots one_at_a_time(1);
    write_file(dir_.filePath(QStringLiteral("g.pw")), "secret\n");
    const QByteArray armed = "resume=1\narmed_service=2\narmed_time=5\npassword_file=g.pw\n";
    const QString first = guard_file(QStringLiteral("conf.ini"), armed);
    const QString second = guard_file(QStringLiteral("web.ini"), armed);
    QStringList said;
    guard_registry registry(settings_path(), [&said](const QString& line) { said << line; });
    registry.load();
    guard_object* running = registry.find(first);
    guard_object* waiting = registry.find(second);
    // hold_open keeps the first cycle's open call waiting, so it holds the only slot.
    server_->hold_open = true;
    // Let go whatever happens, so no cycle is left hanging for the tests after this one.
    const std::unique_ptr<fake_server, void (*)(fake_server*)> let_go(
        server_.get(), [](fake_server* s) { s->release_open(); });
    server_->clock = at(10, 5);
    running->refresh_countdown();
    waiting->refresh_countdown();
    // Waits up to 15000 ms for the second guard to show its queued status line.
    ASSERT_TRUE(wait_until(
        [&] {
            return waiting->snapshot().status_line == QStringLiteral("排队中，稍后自动开始检查");
        },
        15000));
    EXPECT_TRUE(waiting->snapshot().busy);
    EXPECT_TRUE(said.join(u'\n').contains(QStringLiteral("web: the check waits for its turn")));
    // Releasing the held call lets the first cycle end and free the slot, so the waiting check
    // then runs.
    server_->release_open();
    ASSERT_TRUE(wait_until([&] { return waiting->snapshot().last_success.has_value(); }, 15000));
    EXPECT_TRUE(said.join(u'\n').contains(QStringLiteral("web: the check starts after waiting")))
        << said.join(u'\n').toStdString();
    EXPECT_EQ(running->snapshot().last_success, std::optional<bool>(true));
}

// add gives back the guard it already holds for a file. Only the added file is remembered, not the
// default one. A missing file yields nullptr and a reason.
TEST_F(Registry, AGivenFileIsRememberedAndHeldOnce) {
    guard_file(QStringLiteral("conf.ini"), "");
    QTemporaryDir other;
    const QString given = other.filePath(QStringLiteral("prod.ini"));
    write_file(given, "[confi]\n");
    guard_registry registry(settings_path());
    registry.load();
    EXPECT_EQ(registry.guards().size(), 1u);
    guard_object* g = registry.add(given);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(registry.add(given), g);
    EXPECT_EQ(registry.guards().size(), 2u);
    EXPECT_EQ(read_known_guards(known_guards_list_path(settings_path())), QStringList{given});
    QString why;
    EXPECT_EQ(registry.add(other.filePath(QStringLiteral("missing.ini")), &why), nullptr);
    EXPECT_FALSE(why.isEmpty());
}

TEST(GuardStatus, FailuresPausesAndStoppedRestartsFailTheStatusAndTheRowsCrossTheSocketWhole) {
    guard_snapshot s;
    // The tab inside the address must not survive the round trip through encode_status and
    // decode_status.
    s.fields.ip = QStringLiteral("web\t1");
    s.fields.port = QStringLiteral("22");
    s.service_name = QStringLiteral("Nginx");
    // A guard that was never checked is not failing.
    EXPECT_FALSE(status_row_of(QStringLiteral("a"), s).failing);  // never checked
    // From a history line, the leading timestamp becomes `when` and the rest becomes `outcome`.
    s.history = {QStringLiteral("2026-12-14 10:05:00 连接失败 — 服务器无应答")};
    s.last_success = false;
    const guard_status_row failed = status_row_of(QStringLiteral("a"), s);
    EXPECT_TRUE(failed.failing);
    EXPECT_EQ(failed.when, QStringLiteral("2026-12-14 10:05:00"));
    EXPECT_EQ(failed.outcome, QStringLiteral("连接失败 — 服务器无应答"));
    s.last_success = true;
    EXPECT_FALSE(status_row_of(QStringLiteral("a"), s).failing);
    // A pause counts as failing, even after a successful check.
    s.paused = true;
    const guard_status_row paused = status_row_of(QStringLiteral("a"), s);
    EXPECT_TRUE(paused.failing);
    EXPECT_TRUE(paused.state.startsWith(QStringLiteral("已暂停")));
    s.paused = false;
    s.restarts_stopped = true;
    // Stopped restarts count as failing while the guard still counts down.
    s.next_check = 1;
    const guard_status_row stopped = status_row_of(QStringLiteral("a"), s);
    EXPECT_TRUE(stopped.failing);
    EXPECT_TRUE(stopped.state.startsWith(QStringLiteral("自动重启已停止")));
    EXPECT_EQ(status_exit_code({stopped}), 1);

    const QList<guard_status_row> rows{failed,
                                       status_row_of(QStringLiteral("b"), guard_snapshot{})};
    const QList<guard_status_row> back = decode_status(encode_status(rows));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[0].server, QStringLiteral("web 1:22"));
    // A row with all-default fields comes back equal field by field.
    EXPECT_EQ(back[1], rows[1]);
    EXPECT_EQ(status_exit_code(back), 1);
    EXPECT_EQ(status_exit_code({back[1]}), 0);
}

TEST(GuardStatus, TheTableAlignsWideCharactersByTheirCells) {
    guard_status_row a{QStringLiteral("网站"),     QStringLiteral("h:22"),
                       QStringLiteral("Nginx"),    QStringLiteral("守护中"),
                       QStringLiteral("尚未检查"), QStringLiteral("-"),
                       QStringLiteral("-"),        false};
    guard_status_row b = a;
    b.name = QStringLiteral("web1");
    const std::string table = status_table({a, b});
    // The column after the name starts at the same cell in every line: 网站 takes four cells,
    // as many as web1.
    const auto lines = QString::fromStdString(table).split(u'\n');
    ASSERT_GE(lines.size(), 3);
    // 网站 is two characters but four cells wide, like web1, so the next column starts after 2
    // characters and 2 blanks.
    EXPECT_EQ(lines[1].indexOf(QStringLiteral("h:22")), 4);  // 2 wide characters + 2 blanks
    EXPECT_EQ(lines[2].indexOf(QStringLiteral("h:22")), 6);  // 4 characters + 2 blanks
}

}  // namespace
}  // namespace vorn::test
