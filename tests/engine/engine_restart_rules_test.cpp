// The restart rules as the guard follows them: scenarios of a service over hours, on a clock that
// moves only when the guard's own wait for its next check runs out (and by the grace time it
// waits inside a cycle), against the scripted SSH server.

#include "engine/background_task.h"
#include "engine/guard_object.h"
#include "engine/guard_seams.h"
#include "engine/restart_settings.h"
#include "engine/settings_location.h"
#include "support/engine_wait.h"
#include "support/event_wait.h"
#include "support/fake_ssh.h"
#include "support/memory_keyring.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

QString file_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

std::string web_answer(bool up) {
    return "vorn-check 1 0 8 curl:" + std::string(up ? "200" : "502") + ":- - - end\n" +
           "vorn-checks-done 1\n";
}

// Whether the service is up, from the server as it stands and the how-manieth pass of the
// checks this is (1: the first).
using service_script = std::function<bool(const fake_server&, int pass)>;

struct said {
    date_time at;
    // The rules' headline where only they know it ("需要人工处理"), else the kind's name.
    std::string headline;
    alert_kind kind;
    int details;
};

class RestartRules : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        server_->clock = at(10, 0);
        server_->state_status = 0;
    }
    void TearDown() override {
        EXPECT_TRUE(settle_background());
        guard_.reset();
    }

    // A guard of unit webapp judged by one HTTP check (grace 10 s), every `minutes`, whose
    // service follows `script`; or without checks (the routine restart) when `with_checks` is
    // false, where the script says whether a restart brings the service up.
    void open(service_script script, bool with_checks = true, int minutes = 5) {
        guard_ = std::make_unique<guard_object>(dir_.path() + "/conf.ini");
        guard_->set_fields({"10.0.0.5", "22", "root", "secret", "1"});
        QObject::connect(guard_.get(), &guard_object::alert_due, [this](const guard_alert& a) {
            alerts_.push_back(
                {server_->clock.load(),
                 a.headline.isEmpty() ? std::string(kind_name(a.kind)) : a.headline.toStdString(),
                 a.kind, static_cast<int>(a.details.size())});
        });
        if (with_checks) {
            watch_settings w;
            w.unit = "webapp";
            w.grace_seconds = 10;
            check c;
            c.name = "web";
            c.kind = check_kind::http;
            c.url = "http://127.0.0.1/";
            w.checks = {c};
            ASSERT_TRUE(guard_->save_watch(w).isEmpty());
            server_->checks_by_state = [this, script](const fake_server& s) {
                return web_answer(script(s, ++passes_));
            };
            guard_->arm(0, minutes);
        } else {
            // A restart exits 0; the unit is active afterwards when the script says so.
            script_ = script;
            guard_->arm(2, minutes);
        }
    }

    // Lets every check fall due until `until`: the clock jumps to each next check.
    void run_until(date_time until) {
        for (;;) {
            const date_time next = guard_->snapshot().next_check;
            ASSERT_NE(next, 0);
            if (next > until) break;
            server_->clock = std::max(server_->clock.load(), next);
            if (script_) {
                const bool up = script_(*server_, 0);
                server_->state_status = up ? 0 : 3;
                server_->state_word = up ? "active\n" : "failed\n";
            }
            guard_->refresh_countdown();
            ASSERT_TRUE(wait_until(
                [this] { return settle_background() && !guard_->snapshot().busy; }, 20000));
        }
        server_->clock = std::max(server_->clock.load(), until);
    }

    std::vector<std::string> headlines() const {
        std::vector<std::string> h;
        for (const said& s : alerts_) h.push_back(s.headline);
        return h;
    }
    QString log() const { return file_text(guard_->log_path()); }

    QTemporaryDir dir_;
    std::shared_ptr<fake_server> server_ = std::make_shared<fake_server>();
    scoped_program_directory here_{dir_.path()};
    memory_keyring keyring_;
    scoped_keyring keyring_seam_{keyring_.seams()};
    scoped_guard_seams seams_{fake_seams(server_)};
    std::unique_ptr<guard_object> guard_;
    std::vector<said> alerts_;
    service_script script_;
    int passes_ = 0;
};

const service_script never_up = [](const fake_server&, int) { return false; };

// Each row: how the service behaves, for how long the guard runs, and what it did by then: the
// restarts that reached the server and the alerts, in order. Defaults: a failure is looked at
// again after 30 s, at most 3 failed restarts in 30 min with waits of 1, 2, 4 min, reminders
// every 60 min, counters start over after 10 min healthy.
TEST_F(RestartRules, AServiceThatFailsIsRestartedAsTheBudgetAllowsAndSaidOnce) {
    struct row {
        const char* what;
        service_script service;
        date_time until;
        int restarts;
        std::vector<std::string> alerts;
        bool stopped;
    };
    const row rows[] = {
        {"never comes back: the budget's restarts, one escalation, reminders at their pace",
         never_up,
         at(12, 30),
         3,
         {"failure", "需要人工处理", "仍需人工处理", "仍需人工处理"},
         true},
        {"comes back after two restarts",
         [](const fake_server& s, int) { return s.restarts_run >= 2; },
         at(12, 0),
         2,
         {"failure", "recovery"},
         false},
        {"a blip: down at one look, up at the next",
         [](const fake_server&, int pass) { return pass != 2; },
         at(11, 0),
         0,
         {},
         false},
        {"flapping: down and up at every look, said once",
         [](const fake_server&, int pass) { return pass % 2 == 1; },
         at(12, 0),
         0,
         {"服务反复启停"},
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        guard_.reset();
        QFile::remove(dir_.path() + "/conf.ini");  // each row starts without rules or windows
        server_ = std::make_shared<fake_server>();
        server_->clock = at(10, 0);
        const scoped_guard_seams seams(fake_seams(server_));
        alerts_.clear();
        passes_ = 0;
        open(r.service);
        run_until(r.until);
        EXPECT_EQ(server_->restarts_run, r.restarts);
        EXPECT_EQ(headlines(), r.alerts);
        EXPECT_EQ(guard_->snapshot().restarts_stopped, r.stopped);
        EXPECT_EQ(guard_->snapshot().outcome_line.endsWith(QStringLiteral(" 已停止重启")),
                  r.stopped)
            << guard_->snapshot().outcome_line.toStdString();
    }
}

TEST_F(RestartRules, EscalationCarriesTheAttemptsAndRemindersKeepTheirPace) {
    open(never_up);
    run_until(at(14, 0));
    ASSERT_GE(alerts_.size(), 3u);
    EXPECT_EQ(alerts_[1].headline, "需要人工处理");
    // A line that introduces them, the three restarts, and what happens now.
    EXPECT_EQ(alerts_[1].details, 5);
    for (std::size_t i = 2; i < alerts_.size(); ++i) {
        EXPECT_EQ(alerts_[i].kind, alert_kind::reminder);
        // At the first check an hour after the last one said.
        EXPECT_GE(alerts_[i].at - alerts_[i - 1].at, 3600);
        EXPECT_LT(alerts_[i].at - alerts_[i - 1].at, 3600 + 5 * 60);
    }
    EXPECT_EQ(server_->restarts_run, 3);
    EXPECT_TRUE(log().contains(QStringLiteral("restart budget spent")));
}

// Healthy for the reset time after two restarts: a new failure has the whole budget again.
TEST_F(RestartRules, CountersStartOverAfterTheHealthyTime) {
    open([](const fake_server& s, int) { return s.restarts_run >= 2 && s.clock < at(10, 25); });
    run_until(at(11, 30));
    EXPECT_EQ(server_->restarts_run, 2 + 3);
    EXPECT_EQ(headlines(),
              (std::vector<std::string>{"failure", "recovery", "failure", "需要人工处理"}));
    EXPECT_EQ(alerts_[1].kind, alert_kind::recovery) << "a recovery is a notice";
    EXPECT_TRUE(log().contains(QStringLiteral("restart counters start over")));
}

// Each row: the operator's command once the budget is spent, and what the guard does then.
TEST_F(RestartRules, TheOperatorRestartsAndRearmsWhileRestartsAreStopped) {
    struct row {
        const char* what;
        std::function<bool(guard_object&)> command;
        int restarts_right_after;  // in all, once the command's cycle (and its chain) ran
        bool stopped_after;
    };
    const row rows[] = {
        {"立即重启 restarts, never held by the budget",
         [](guard_object& g) { return g.restart_now(); }, 4, true},
        {"立即检查 lets the guard restart again", [](guard_object& g) { return g.check_now(); }, 4,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        guard_.reset();
        QFile::remove(dir_.path() + "/conf.ini");  // each row starts without rules or windows
        server_ = std::make_shared<fake_server>();
        server_->clock = at(10, 0);
        const scoped_guard_seams seams(fake_seams(server_));
        alerts_.clear();
        passes_ = 0;
        open(never_up);
        run_until(at(11, 0));
        ASSERT_EQ(server_->restarts_run, 3);
        ASSERT_TRUE(guard_->snapshot().restarts_stopped);
        const std::size_t said_before = alerts_.size();
        ASSERT_TRUE(r.command(*guard_));
        ASSERT_TRUE(
            wait_until([this] { return settle_background() && !guard_->snapshot().busy; }, 20000));
        // A second look first where the check found it down again; then the restart.
        run_until(server_->clock.load() + 31);
        EXPECT_EQ(server_->restarts_run, r.restarts_right_after);
        EXPECT_EQ(guard_->snapshot().restarts_stopped, r.stopped_after);
        // Nothing new to say: the escalation stands while the service is still down.
        EXPECT_EQ(alerts_.size(), said_before);
    }
}

// Each row: a maintenance window from 10:00 for so long, how the service behaves, and what the
// guard did: no restart and no alert inside it; what is still wrong at its end is handled then.
TEST_F(RestartRules, MaintenanceHoldsRestartsAndAlertsAndHandsOverWhatIsLeftAtItsEnd) {
    struct row {
        const char* what;
        int window_minutes;
        service_script service;
        date_time until;
        int restarts;
        std::optional<date_time> first_restart_not_before;
        std::vector<std::string> alerts;
    };
    const row rows[] = {
        {"covers the whole failure",
         60,
         [](const fake_server& s, int) { return s.clock < at(10, 10) || s.clock >= at(10, 40); },
         at(11, 30),
         0,
         std::nullopt,
         {}},
        {"ends while the service is down: restarted at its end",
         30,
         never_up,
         at(10, 45),
         3,
         at(10, 30),
         {"failure", "需要人工处理"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        guard_.reset();
        QFile::remove(dir_.path() + "/conf.ini");  // each row starts without rules or windows
        server_ = std::make_shared<fake_server>();
        server_->clock = at(10, 0);
        const scoped_guard_seams seams(fake_seams(server_));
        alerts_.clear();
        passes_ = 0;
        open(r.service);
        ASSERT_TRUE(guard_->maintain_for(r.window_minutes).isEmpty());
        EXPECT_EQ(guard_->snapshot().maintenance_until, at(10, 0) + r.window_minutes * 60);
        date_time first_restart = 0;
        while (server_->clock < r.until) {
            const int before = server_->restarts_run;
            run_until(std::min(r.until, guard_->snapshot().next_check));
            if (first_restart == 0 && server_->restarts_run > before)
                first_restart = server_->clock.load();
        }
        EXPECT_EQ(server_->restarts_run, r.restarts);
        if (r.first_restart_not_before) {
            EXPECT_GE(first_restart, *r.first_restart_not_before);
            // At once: within the grace time of its end, not a cycle later.
            EXPECT_LE(first_restart, *r.first_restart_not_before + 60);
        }
        EXPECT_EQ(headlines(), r.alerts);
        for (const said& s : alerts_) EXPECT_GE(s.at, at(10, 0) + r.window_minutes * 60);
        EXPECT_EQ(guard_->snapshot().maintenance_until, 0);
    }
}

// The one-off window outlives the program: a new guard on the same file is still in it.
TEST_F(RestartRules, AWindowIsKeptInTheSettingsFile) {
    open(never_up);
    ASSERT_TRUE(guard_->maintain_for(120).isEmpty());
    guard_->shut_down();
    guard_.reset();
    guard_ = std::make_unique<guard_object>(dir_.path() + "/conf.ini");
    EXPECT_EQ(guard_->snapshot().maintenance_until, at(12, 0));
    EXPECT_TRUE(file_text(dir_.path() + "/conf.ini")
                    .contains(QStringLiteral("[maintenance]\nuntil=2026-12-13 12:00:00")));
    ASSERT_TRUE(guard_->maintain_for(0).isEmpty());
    EXPECT_EQ(guard_->snapshot().maintenance_until, 0);
    EXPECT_EQ(load_restart_settings(dir_.path() + "/conf.ini").windows.once.size(), 0u);
}

// A guard without checks keeps its restart at every cycle; only restarts that leave the service
// down count, and once the budget is spent its cycles only look.
TEST_F(RestartRules, TheRoutineRestartGoesOnAndOnlyFailedRestartsCount) {
    struct row {
        const char* what;
        service_script service;
        int restarts;
        std::vector<std::string> alerts;
    };
    const row rows[] = {
        // Each cycle is due 5 min after the last one ended, a few seconds later every time.
        {"healthy: a restart at each of the 23 cycles by 12:00, nothing said",
         [](const fake_server&, int) { return true; },
         23,
         {}},
        {"never starts: three restarts, then looks only",
         never_up,
         3,
         {"failure", "需要人工处理", "仍需人工处理"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        guard_.reset();
        QFile::remove(dir_.path() + "/conf.ini");  // each row starts without rules or windows
        server_ = std::make_shared<fake_server>();
        server_->clock = at(10, 0);
        const scoped_guard_seams seams(fake_seams(server_));
        alerts_.clear();
        open(r.service, false);
        run_until(at(12, 0));
        EXPECT_EQ(server_->restarts_run, r.restarts);
        EXPECT_EQ(headlines(), r.alerts);
    }
}

// Rules from [restart] are used; a refused value keeps its default and is said as a notice.
TEST_F(RestartRules, RulesComeFromTheSettingsFileAndRefusalsAreNotices) {
    {
        QFile f(dir_.path() + "/conf.ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[restart]\nmax_restarts=1\nreminder_minutes=soon\n");
    }
    open(never_up);
    EXPECT_EQ(guard_->rules().max_restarts, 1);
    EXPECT_EQ(guard_->rules().reminder_minutes, 60);
    EXPECT_TRUE(guard_->snapshot().notices.contains(QStringLiteral("[restart]")));
    EXPECT_TRUE(guard_->snapshot().notices.contains(QStringLiteral("reminder_minutes")));
    run_until(at(10, 30));
    EXPECT_EQ(server_->restarts_run, 1);
    EXPECT_EQ(headlines(), std::vector<std::string>{"需要人工处理"});
}

}  // namespace
}  // namespace vorn::test
