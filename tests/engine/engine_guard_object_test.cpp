// One guard without any window: it arms, counts down, runs its cycles against the scripted SSH
// server and takes every outcome through one alert decision that the desktop side (alert_due)
// and the channels (the alert queue) both follow.

#include "alert/channel.h"
#include "engine/alert_dispatcher.h"
#include "engine/background_task.h"
#include "engine/guard_object.h"
#include "engine/guard_seams.h"
#include "engine/password_store.h"
#include "engine/settings_location.h"
#include "support/memory_keyring.h"
#include "support/engine_wait.h"
#include "support/event_wait.h"
#include "support/fake_ssh.h"

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

QString file_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class GuardObject : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_->clock = at(10, 0);
        open_guard(dir_.path() + "/conf.ini");
    }
    void open_guard(const QString& settings_file) {
        guard_ = std::make_unique<guard_object>(settings_file);
        guard_->set_fields({"10.0.0.5", "22", "root", "secret", "1"});
        desktop_.clear();
        QObject::connect(guard_.get(), &guard_object::alert_due,
                         [this](const guard_alert& a) { desktop_.push_back(a.kind); });
    }
    void TearDown() override {
        EXPECT_TRUE(settle());
        guard_.reset();
    }

    bool settle() { return settle_background(); }

    // The next check falls due and its cycle ends: restarted, restart failed, or login refused.
    void cycle(char how) {
        server_->open_failure = how == 'R' ? ssh::failure::auth_failed : ssh::failure::none;
        server_->restart_status = how == 'F' ? 1 : 0;
        server_->retry_status = server_->restart_status;
        server_->clock = std::max(server_->clock.load(), guard_->snapshot().next_check);
        guard_->refresh_countdown();
        ASSERT_TRUE(settle());
        // A cycle due at once (the restart the rules ask for) follows before the guard idles.
        ASSERT_TRUE(wait_until([this] { return settle() && !guard_->snapshot().busy; }, 20000));
    }

    // One channel that never answers: every alert the guard sends to the channels stays queued.
    void add_dead_channel() {
        channel c{"ops", "运维群", true, generic_webhook{}};
        std::get<generic_webhook>(c.config).secret.url = "http://127.0.0.1:1/hook";
        alert_settings s;
        s.channels = {c};
        s.reminder_hours = 1;
        ASSERT_TRUE(guard_->save_alert_settings(s).isEmpty());
    }
    std::size_t queued() {
        std::size_t n = 0;
        for (const channel_state& s : guard_->alerts().channel_states()) n += s.pending;
        return n;
    }

    QTemporaryDir dir_;
    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
    scoped_program_directory here_{dir_.path()};
    memory_keyring keyring_;
    scoped_keyring keyring_seam_{keyring_.seams()};
    scoped_guard_seams seams_{fake_seams(server_)};
    std::unique_ptr<guard_object> guard_;
    std::vector<alert_kind> desktop_;
};

TEST_F(GuardObject, ArmsCountsDownRunsACycleAndRecordsItsOutcomeWithoutADisplay) {
    std::vector<std::string> moves;
    QObject::connect(guard_.get(), &guard_object::countdown_moved, [this, &moves] {
        moves.push_back(guard_->snapshot().status_line.toStdString());
    });
    guard_->arm(2, 1);
    const guard_snapshot& s = guard_->snapshot();
    EXPECT_TRUE(s.counting);
    EXPECT_EQ(s.service_name, QStringLiteral("Nginx"));
    EXPECT_EQ(s.next_check, at(10, 1));
    EXPECT_EQ(s.status_line, QStringLiteral("下一次检查：0天0时1分0秒"));
    server_->clock = at(10, 0, 30);
    guard_->refresh_countdown();
    EXPECT_EQ(moves.back(), "下一次检查：0天0时0分30秒");

    server_->clock = at(10, 1);
    guard_->refresh_countdown();
    EXPECT_TRUE(s.busy);
    EXPECT_FALSE(s.counting);
    EXPECT_EQ(s.status_line, QStringLiteral("正在查询Nginx状态..."));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.counting);
    EXPECT_EQ(s.outcome_line.left(6), QStringLiteral("10:01 "));
    EXPECT_TRUE(s.outcome_line.endsWith(QStringLiteral("已重启")));
    ASSERT_EQ(s.history.size(), 1);
    EXPECT_EQ(s.last_success, true);
    EXPECT_EQ(s.next_check, server_->clock.load() + 60);
    const QString log = file_text(guard_->log_path());
    EXPECT_TRUE(log.contains(QStringLiteral(" cycle root@10.0.0.5:22 Nginx")));
    EXPECT_FALSE(log.contains(QStringLiteral("secret")));
    // The server saw a login with the fields the guard was handed.
    EXPECT_EQ(server_->calls().at(0), "open 10.0.0.5:22 root secret");
}

// Each row: the outcomes of consecutive cycles (S restarted, F restart failed, R login refused),
// whether alerts are muted throughout, and what that one decision alerts. The desktop and the
// channels follow the same decision: a paused guard alerts both.
TEST_F(GuardObject, OneAlertDecisionFeedsTheDesktopAndTheChannelsAlike) {
    struct row {
        const char* what;
        std::string outcomes;
        bool muted;
        std::vector<alert_kind> alerts;
        bool paused_at_end;
    };
    const row rows[] = {
        {"a first failure", "F", false, {alert_kind::failure}, false},
        {"a repeated failure is said once", "FF", false, {alert_kind::failure}, false},
        {"a recovery", "FS", false, {alert_kind::failure, alert_kind::recovery}, false},
        {"success throughout says nothing", "SS", false, {}, false},
        {"two refused logins pause the guard, and say so",
         "RR",
         false,
         {alert_kind::failure, alert_kind::failure},
         true},
        {"a refusal after success is one failure, not a pause",
         "SR",
         false,
         {alert_kind::failure},
         false},
        {"muted: neither side hears anything", "FSF", true, {}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        guard_.reset();
        // Each row on a guard of its own: its own file, queue, log and server.
        QTemporaryDir row_dir;
        const scoped_program_directory here(row_dir.path());
        server_ = std::make_shared<fake_server>();
        server_->clock = at(10, 0);
        const scoped_guard_seams seams(fake_seams(server_));
        open_guard(row_dir.path() + "/conf.ini");
        add_dead_channel();
        if (r.muted) guard_->mute_until(at(12, 0));
        guard_->arm(2, 1);
        for (const char how : r.outcomes) cycle(how);
        ASSERT_TRUE(settle());
        EXPECT_EQ(desktop_, r.alerts);
        EXPECT_EQ(queued(), r.alerts.size());
        EXPECT_EQ(guard_->snapshot().paused, r.paused_at_end);
        EXPECT_EQ(guard_->snapshot().next_check == 0, r.paused_at_end);
        guard_.reset();
        ASSERT_TRUE(settle());
    }
}

TEST_F(GuardObject, AReminderWhileTheFailureLastsGoesToBothSidesAndAMuteHoldsItBack) {
    add_dead_channel();
    guard_->arm(2, 60);
    cycle('F');
    ASSERT_EQ(desktop_, std::vector<alert_kind>{alert_kind::failure});
    // Under the hour nothing more; at the hour the reminder.
    server_->clock = server_->clock.load() + 3599;
    guard_->check_reminder();
    EXPECT_EQ(desktop_.size(), 1u);
    server_->clock = server_->clock.load() + 1;
    guard_->check_reminder();
    ASSERT_TRUE(settle());
    EXPECT_EQ(desktop_, (std::vector<alert_kind>{alert_kind::failure, alert_kind::reminder}));
    EXPECT_EQ(queued(), 2u);
    // The next one falls in a mute: held back on both sides, and said in the log.
    guard_->mute_until(server_->clock.load() + 4 * 3600);
    server_->clock = server_->clock.load() + 3600;
    guard_->check_reminder();
    ASSERT_TRUE(settle());
    EXPECT_EQ(desktop_.size(), 2u);
    EXPECT_EQ(queued(), 2u);
    EXPECT_TRUE(file_text(guard_->log_path()).contains(QStringLiteral("alert held back")));
}

TEST_F(GuardObject, ResumeCheckNowAndPostponeAreCommandsOfTheGuard) {
    EXPECT_FALSE(guard_->check_now()) << "not armed yet";
    EXPECT_FALSE(guard_->postpone(3600));
    guard_->set_resume(true);
    guard_->arm(4, 5);
    EXPECT_TRUE(guard_->postpone(3600));
    EXPECT_EQ(guard_->snapshot().next_check, at(10, 5) + 3600);
    guard_->stop_countdown();
    EXPECT_TRUE(guard_->snapshot().countdown_stopped());
    EXPECT_TRUE(guard_->check_now());
    EXPECT_FALSE(guard_->check_now()) << "one cycle at a time";
    ASSERT_TRUE(settle());
    EXPECT_EQ(guard_->snapshot().history.size(), 1);
    guard_->shut_down();
    guard_.reset();

    // A new guard on the same file arms itself as the last Start did.
    guard_ = std::make_unique<guard_object>(dir_.path() + "/conf.ini");
    guard_->resume_guard();
    EXPECT_EQ(guard_->snapshot().service_choice, 4);
    EXPECT_EQ(guard_->snapshot().interval_minutes, 5);
    EXPECT_TRUE(guard_->snapshot().counting);
}

check web_check() {
    check c;
    c.name = "web";
    c.kind = check_kind::http;
    c.url = "http://127.0.0.1/";
    c.latency_limit_ms = 500;
    return c;
}

std::string http_line(int index, const std::string& status, int latency_ms) {
    return "vorn-check " + std::to_string(index) + " 0 " + std::to_string(latency_ms) +
           " curl:" + status + ":- - - end\n";
}

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_bytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A unit of the guard's own with a check: kept in the settings file, armed without a preset, and
// each cycle's outcome told from what the check answered.
TEST_F(GuardObject, WatchedUnitWithAChecksOutcomesAndAlerts) {
    watch_settings w;
    w.unit = "webapp";
    w.grace_seconds = 10;
    w.checks = {web_check()};
    ASSERT_TRUE(guard_->save_watch(w).isEmpty());
    guard_->shut_down();
    guard_.reset();
    open_guard(dir_.path() + "/conf.ini");
    EXPECT_EQ(guard_->watch(), w);
    EXPECT_EQ(guard_->snapshot().watched_unit, QStringLiteral("webapp"));

    guard_->arm(0, 1);  // no preset needed
    ASSERT_NE(guard_->snapshot().next_check, 0);
    EXPECT_EQ(guard_->snapshot().service_name, QStringLiteral("webapp"));
    struct row {
        std::vector<std::string> answers;
        int cycles;  // checks that fall due (a restart the rules ask for follows at once)
        const char* history_start;
        const char* history_part;
        std::vector<alert_kind> alerts;  // said on the desktop after this cycle, in all
        int restarts;                    // in all
    };
    const row rows[] = {
        // Found down, looked at again, restarted (its own look first), healthy after it: the
        // recovery is a notice.
        {{http_line(1, "502", 8) + "vorn-checks-done 1\n",
          http_line(1, "502", 8) + "vorn-checks-done 1\n",
          http_line(1, "502", 8) + "vorn-checks-done 1\n",
          http_line(1, "200", 8) + "vorn-checks-done 1\n"},
         2,
         "已重启（检查 web: HTTP 502, not one of 200-399）",
         "",
         {alert_kind::recovery},
         1},
        {{http_line(1, "200", 900) + "vorn-checks-done 1\n"},
         1,
         "检查警告",
         "详情：web: HTTP 200 in 900 ms, slower than 500 ms",
         {alert_kind::recovery, alert_kind::failure},
         1},
        {{http_line(1, "200", 8) + "vorn-checks-done 1\n"},
         1,
         "正常",
         "",
         {alert_kind::recovery, alert_kind::failure, alert_kind::recovery},
         1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.history_start);
        server_->checks_answers.assign(r.answers.begin(), r.answers.end());
        for (int i = 0; i < r.cycles; ++i) cycle('S');
        EXPECT_TRUE(server_->checks_answers.empty());
        const QString latest = guard_->snapshot().history.value(0);
        EXPECT_TRUE(latest.mid(20).startsWith(QString::fromUtf8(r.history_start)))
            << latest.toStdString();
        EXPECT_TRUE(latest.contains(QString::fromUtf8(r.history_part))) << latest.toStdString();
        EXPECT_EQ(desktop_, r.alerts);
        EXPECT_EQ(server_->restarts_run, r.restarts);
    }
    const QString log = file_text(guard_->log_path());
    EXPECT_TRUE(
        log.contains(QStringLiteral("webapp: checks web critical (HTTP 502, not one of "
                                    "200-399), restart for web: HTTP 502")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("checks web ok (HTTP 200 in 8 ms), outcome 正常")));
}

// The sections change the file through the one rewrite: every other byte stays, and taking them
// out again gives back the file as it was.
TEST_F(GuardObject, WatchSectionsLeaveEveryOtherByte) {
    const QString path = dir_.path() + "/other.ini";
    // In the layout the rewrite writes, so the way back can be compared byte for byte.
    const QByteArray original =
        "; kept comment\n\n\n[confi]\nip=10.0.0.9\nport=22\nodd=\"quoted\"\n\n\n"
        "[alerts]\nreminder_hours=2\n\n\n[mine]\nwatch=not ours\n";
    write_bytes(path, original);
    EXPECT_TRUE(load_watch_settings(path).watch.is_default());
    watch_settings w;
    w.unit = "webapp";
    w.restart_command = "systemctl --user restart webapp";
    w.checks = {web_check()};
    ASSERT_TRUE(save_watch_settings(path, w).isEmpty());
    const QByteArray saved = file_bytes(path);
    for (const char* part :
         {"; kept comment\n\n\n[confi]\nip=10.0.0.9\nport=22\nodd=\"quoted\"\n",
          "[alerts]\nreminder_hours=2\n", "[mine]\nwatch=not ours\n",
          "[watch]\nunit=webapp\nrestart_command=systemctl --user restart webapp\n",
          "[check.web]\nkind=http\n"}) {
        EXPECT_TRUE(saved.contains(part)) << part << " in " << saved.toStdString();
    }
    EXPECT_EQ(load_watch_settings(path).watch, w);
    ASSERT_TRUE(save_watch_settings(path, watch_settings{}).isEmpty());
    EXPECT_EQ(file_bytes(path), original);
}

// A settings file of another user never has its own commands run: the checks answer unknown with
// why, the restart command is not sent, and the log says so.
TEST_F(GuardObject, ForeignOwnedFilesOwnCommandsAreNeverRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
    watch_settings w;
    w.checks = {web_check()};
    check own;
    own.name = "ready";
    own.kind = check_kind::command;
    own.command = "touch /tmp/should-not-run";
    w.checks.push_back(own);
    w.restart_command = "/usr/local/bin/restart-app";
    server_->own_restart = w.restart_command;
    ASSERT_TRUE(guard_->save_watch(w).isEmpty());
    guard_->shut_down();
    guard_.reset();
    const QString path = dir_.path() + "/conf.ini";
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 4321, 4321), 0);
    open_guard(path);
    guard_->arm(2, 1);
    // Found down, looked at again, then the cycle that would restart.
    const std::string down = http_line(1, "502", 8) + "vorn-checks-done 1\n";
    server_->checks_answers = {down, down, down};
    cycle('S');
    cycle('S');
    EXPECT_TRUE(server_->checks_answers.empty());
    EXPECT_EQ(server_->restarts_run, 0);
    for (const std::string& call : server_->calls()) {
        EXPECT_EQ(call.find("should-not-run"), std::string::npos);
        EXPECT_EQ(call.find("restart-app"), std::string::npos);
    }
    const QString log = file_text(guard_->log_path());
    EXPECT_TRUE(log.contains(QStringLiteral("belongs to uid 4321, not to this user")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("ready unknown (not run: the settings file")))
        << log.toStdString();
}

// A view of a guard that another process runs: every command goes out as a value, the snapshot
// comes from there, and no cycle ever runs here, also when its countdown runs out.
TEST_F(GuardObject, AViewSendsItsCommandsAndNeverRunsACycleOfItsOwn) {
    std::vector<guard_command> sent;
    guard_->run_remotely([&sent](const guard_command& c) { sent.push_back(c); });
    const QString file = guard_->snapshot().settings_file;

    guard_->arm(2, 5);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].what, guard_command::kind::start);
    EXPECT_EQ(sent[0].file, file);
    EXPECT_EQ(sent[0].choice, 2);
    EXPECT_EQ(sent[0].number, 5);
    EXPECT_EQ(sent[0].fields.ip, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(guard_->snapshot().next_check, 0) << "armed here instead of there";

    guard_snapshot there;
    there.settings_file = file;
    there.fields = {"192.0.2.9", "22", "other", "", "1"};
    there.service_choice = 2;
    there.service_name = QStringLiteral("Nginx");
    there.interval_minutes = 1;
    there.next_check = at(10, 1);
    there.counting = true;
    there.history = {QStringLiteral("2026-01-01 09:59:00 已重启")};
    guard_->take_remote_snapshot(there);
    const guard_snapshot& s = guard_->snapshot();
    EXPECT_EQ(s.next_check, at(10, 1));
    EXPECT_EQ(s.history, there.history);
    EXPECT_EQ(s.fields.ip, QStringLiteral("10.0.0.5")) << "what is typed is the view's own";

    server_->clock = at(10, 2);
    guard_->refresh_countdown();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.status_line, QStringLiteral("正在查询Nginx状态..."));
    EXPECT_TRUE(server_->calls().empty());

    struct row {
        std::function<void()> act;
        guard_command::kind what;
        std::int64_t number;
        bool on;
    };
    const std::vector<row> rows{
        {[this] { guard_->postpone(3600); }, guard_command::kind::postpone, 3600, false},
        {[this] { guard_->stop_countdown(); }, guard_command::kind::stop_countdown, 0, false},
        {[this] { guard_->check_now(); }, guard_command::kind::check_now, 0, false},
        {[this] { guard_->restart_now(); }, guard_command::kind::restart_now, 0, false},
        {[this] { guard_->maintain_for(30); }, guard_command::kind::maintain, 30, false},
        {[this] { guard_->mute_until(at(12, 0)); }, guard_command::kind::mute, at(12, 0), false},
        {[this] { guard_->set_resume(true); }, guard_command::kind::resume, 0, true},
        {[this] { guard_->set_password_for_sudo(true); }, guard_command::kind::sudo_password, 0,
         true},
    };
    for (const row& r : rows) {
        sent.clear();
        r.act();
        ASSERT_EQ(sent.size(), 1u) << int(r.what);
        EXPECT_EQ(sent[0].what, r.what);
        EXPECT_EQ(sent[0].number, r.number) << int(r.what);
        EXPECT_EQ(sent[0].on, r.on) << int(r.what);
    }
    ASSERT_TRUE(settle());
    EXPECT_TRUE(server_->calls().empty());
    // Nothing of it was written here: the process that runs the guard keeps its file.
    EXPECT_FALSE(file_text(file).contains(QStringLiteral("resume")));

    // The other process went away: nothing more goes out, and the view says so.
    guard_->remote_gone(QStringLiteral("后台服务已停止"));
    sent.clear();
    guard_->arm(2, 5);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(s.status_line, QStringLiteral("后台服务已停止"));
    EXPECT_TRUE(s.notices.contains(QStringLiteral("后台服务已停止")));
}

// The process that runs the guard carries out what a view sent as the window would have.
TEST_F(GuardObject, ACommandFromAViewActsOnTheGuard) {
    guard_command start = command_for(guard_command::kind::start, guard_->snapshot().settings_file);
    start.fields = {"10.0.0.7", "2222", "ops", "", "3"};
    start.choice = 2;
    start.number = 3;
    EXPECT_TRUE(apply_guard_command(*guard_, start).isEmpty());
    const guard_snapshot& s = guard_->snapshot();
    EXPECT_EQ(s.interval_minutes, 3);
    EXPECT_EQ(s.next_check, at(10, 3));
    EXPECT_EQ(s.fields.ip, QStringLiteral("10.0.0.7"));
    EXPECT_EQ(s.fields.password, QStringLiteral("secret")) << "an empty password keeps its own";

    guard_command later = command_for(guard_command::kind::postpone, s.settings_file);
    later.number = 3600;
    EXPECT_TRUE(apply_guard_command(*guard_, later).isEmpty());
    EXPECT_EQ(s.next_check, at(11, 3));

    guard_command bad = start;
    bad.number = 0;
    EXPECT_FALSE(apply_guard_command(*guard_, bad).isEmpty());
}

}  // namespace
}  // namespace vorn::test
