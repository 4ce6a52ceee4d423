// A guard records every cycle it finishes in the process's history database: what it checked,
// how it ended, why, how long the login took and whether the restart ran. Trouble with the
// database is said once in the guard's log and never holds up a cycle.

#include "engine/background_task.h"
#include "engine/guard_object.h"
#include "engine/guard_seams.h"
#include "engine/history_recorder.h"
#include "engine/password_store.h"
#include "engine/settings_location.h"
#include "history/reader.h"
#include "support/engine_wait.h"
#include "support/event_wait.h"
#include "support/fake_ssh.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

QString file_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Makes a file read-only for whoever runs the test: root ignores the mode bits, but not the
// immutable attribute. False when neither could be set.
bool make_read_only(const QString& path, bool on) {
    if (::geteuid() != 0)
        return QFile::setPermissions(path,
                                     on ? QFile::ReadOwner : QFile::ReadOwner | QFile::WriteOwner);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

class GuardHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_->clock = at(10, 0);
        guard_ = std::make_unique<guard_object>(dir_.path() + "/web.ini");
        guard_->set_fields({"10.0.0.5", "22", "root", "secret", "1"});
        guard_->arm(2, 1);
    }
    void TearDown() override {
        EXPECT_TRUE(settle());
        guard_.reset();
    }
    bool settle() { return settle_background(); }
    // The next check falls due and its cycle runs to its end.
    void run_cycle() {
        server_->clock = std::max(server_->clock.load(), guard_->snapshot().next_check);
        guard_->refresh_countdown();
        ASSERT_TRUE(settle());
    }
    std::vector<history::cycle_record> recorded() {
        EXPECT_TRUE(flush_history());
        const auto back = history::reader(db_.toStdString())
                              .cycles(guard_id().toStdString(), at(0, 0), at(23, 59));
        EXPECT_TRUE(back.has_value());
        return back.value_or(std::vector<history::cycle_record>{});
    }
    QString guard_id() const { return dir_.path() + "/web.ini"; }

    QTemporaryDir dir_;
    QString db_ = dir_.path() + "/data/history.sqlite";
    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
    scoped_program_directory here_{dir_.path()};
    scoped_keyring keyring_{{[](const QString&) {
                                 return keyring_read{keyring_outcome::no_entry, {}};
                             },
                             [](const QString&, const QString&) { return keyring_outcome::done; }}};
    scoped_guard_seams seams_{fake_seams(server_)};
    scoped_history_file history_{db_};
    std::unique_ptr<guard_object> guard_;
};

TEST_F(GuardHistory, EveryCycleLandsInTheStoreWithItsOutcomeLoginTimeAndRestart) {
    struct step {
        const char* name;
        std::function<void(fake_server&)> script;
        const char* outcome;
        history::level level;
        bool restarted;
        bool reason;
    };
    const step steps[] = {
        {"running, restarted", [](fake_server&) {}, "restarted", history::level::healthy, true,
         false},
        {"found down, brought back",
         [](fake_server& s) {
             s.check_answers = {"0\n", "1\n"};
         },
         "restarted", history::level::recovered, true, false},
        {"restart refused", [](fake_server& s) { s.restart_status = s.retry_status = 1; },
         "restart_failed", history::level::failed, false, true},
        {"login refused",
         [](fake_server& s) {
             s.restart_status = s.retry_status = 0;
             s.open_failure = ssh::failure::auth_failed;
         },
         "connection_failed", history::level::failed, false, true},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.name);
        st.script(*server_);
        // The login is held for a while the test measures itself, so the recorded time is a
        // real measurement rather than whatever the fake's instant answer gives.
        server_->hold_open = true;
        server_->clear();
        server_->clock = std::max(server_->clock.load(), guard_->snapshot().next_check);
        guard_->refresh_countdown();
        ASSERT_TRUE(wait_until([&] { return !server_->calls().empty(); }, 5000));
        const auto held_from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(80ms);
        server_->release_open();
        ASSERT_TRUE(settle());
        const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - held_from)
                                 .count();

        const std::vector<history::cycle_record> all = recorded();
        ASSERT_FALSE(all.empty());
        const history::cycle_record& c = all.back();
        EXPECT_EQ(c.guard, guard_id().toStdString());
        EXPECT_EQ(c.service, guard_->snapshot().service_name.toStdString());
        EXPECT_EQ(c.outcome, st.outcome);
        EXPECT_EQ(c.outcome_level, st.level);
        EXPECT_EQ(c.restarted, st.restarted);
        EXPECT_EQ(!c.reason.empty(), st.reason) << c.reason;
        ASSERT_TRUE(c.login_ms.has_value());
        EXPECT_GE(*c.login_ms, 80);
        EXPECT_LE(*c.login_ms, held_ms + 1000);
        // The time is when the cycle ended by the guard's clock, the one the window shows.
        EXPECT_EQ(c.time, guard_->snapshot().next_check - 60);
    }
    EXPECT_EQ(recorded().size(), std::size(steps));
}

TEST_F(GuardHistory, AReadOnlyDatabaseNeverStopsACycleAndIsSaidOnceInTheLog) {
    // An empty file is an empty database to SQLite: nothing can be set up in it while read-only.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(db_).absolutePath()));
    ASSERT_TRUE(QFile(db_).open(QIODevice::WriteOnly));
    if (!make_read_only(db_, true)) {
        GTEST_SKIP() << "cannot make " << db_.toStdString() << " read-only here";
    }
    for (int i = 0; i < 3; ++i) {
        const date_time before = guard_->snapshot().next_check;
        run_cycle();
        // The cycle went its whole way: outcome shown, next check scheduled, guard idle again.
        EXPECT_TRUE(guard_->snapshot().outcome_line.endsWith(QStringLiteral("已重启")))
            << guard_->snapshot().outcome_line.toStdString();
        EXPECT_GT(guard_->snapshot().next_check, before);
        EXPECT_FALSE(guard_->snapshot().busy);
    }
    EXPECT_FALSE(flush_history(300ms));
    QCoreApplication::processEvents();
    const QString log = file_text(guard_->log_path());
    EXPECT_EQ(log.count(QStringLiteral("history: cannot write ") + db_), 1) << log.toStdString();
    ASSERT_TRUE(make_read_only(db_, false));
    // Once the file takes writes again, what waited is written, and that is said too.
    EXPECT_TRUE(flush_history(15s));
    QCoreApplication::processEvents();
    EXPECT_EQ(file_text(guard_->log_path())
                  .count(QStringLiteral("history: writing to ") + db_ + " again"),
              1);
    EXPECT_EQ(recorded().size(), 3u);
}

TEST(HistoryPath, APortableCopyKeepsItBesideItsSettingsAnyOtherInTheDataHome) {
    struct row {
        const char* settings;
        const char* program;
        const char* data_home;
        const char* expected;
    };
    const row rows[] = {
        {"/opt/vg/conf.ini", "/opt/vg", "/home/a/.local/share", "/opt/vg/history.sqlite"},
        {"/opt/vg/conf.ini", "/opt/vg/", "", "/opt/vg/history.sqlite"},
        {"/home/a/.config/vorn-guard/conf.ini", "/usr/bin", "/home/a/.local/share",
         "/home/a/.local/share/vorn-guard/history.sqlite"},
        {"/home/a/.config/vorn-guard/conf.ini", "/usr/bin", "", ""},
        {"", "/usr/bin", "/d", "/d/vorn-guard/history.sqlite"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.settings);
        EXPECT_EQ(choose_history_path(r.settings, r.program, r.data_home).toStdString(),
                  r.expected);
    }
}

}  // namespace
}  // namespace vorn::test
