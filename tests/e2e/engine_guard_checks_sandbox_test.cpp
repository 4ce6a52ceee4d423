// A guard with checks against a real server: the engine's guard object logs in to the sandbox's
// sshd, runs its checks on the sandbox's nginx and webapp, restarts through the sandbox's
// systemctl, writes its log and sends its alerts to a local robot server. Only the pause is a
// stand-in, so the grace time after a restart costs nothing.

#include "alert/channel.h"
#include "engine/alert_dispatcher.h"
#include "engine/alert_settings.h"
#include "engine/guard_object.h"
#include "engine/guard_seams.h"
#include "engine/settings_location.h"
#include "support/alert_servers.h"
#include "support/engine_wait.h"
#include "support/files.h"
#include "support/memory_keyring.h"
#include "support/sandbox_server.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

using json = nlohmann::json;

QString file_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class GuardChecksAgainstSandbox : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_.start();
        if (suite_.server == nullptr || !suite_.server->details()) return;
        robots_dir_ = std::make_unique<temp_dir>();
        robots_ = start_robots(VORN_PYTHON3, VORN_ALERT_SERVERS_DIR, robots_dir_->path(), "",
                               {"robot-token", "unused", "unused"});
    }
    static void TearDownTestSuite() {
        robots_ = {};
        robots_dir_.reset();
        suite_.stop();
    }

    void SetUp() override {
        const std::string why =
            suite_.unavailable("a guard's checks and evidence on a real server");
        if (!why.empty()) {
            std::cerr << "\n*** " << why << " ***\n\n";
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(suite_.server->details()) << "the sandbox did not start";
        ASSERT_GT(robots_.port, 0) << "the robot server did not start";
        d_ = *suite_.server->details();
        ssh::ssh_init();
        ASSERT_EQ(suite_.server->run_inside("nginx-mode", "ok"), 0);
    }

    // The robot's messages whose address carries `tag`, as {title, message}.
    static std::vector<json> messages_tagged(const std::string& tag) {
        std::vector<json> found;
        std::istringstream lines(read_file(robots_.log));
        for (std::string line; std::getline(lines, line);) {
            const json entry = json::parse(line, nullptr, false);
            if (!entry.is_object() || entry.value("query", "") != "tag=" + tag) continue;
            found.push_back(json::parse(entry.value("body", ""), nullptr, false));
        }
        return found;
    }

    static inline suite_sandbox suite_;
    static inline std::unique_ptr<temp_dir> robots_dir_;
    static inline local_server robots_;
    sandbox_details d_;
    QTemporaryDir dir_;
    scoped_program_directory here_{dir_.path()};
    memory_keyring keyring_;
    scoped_keyring keyring_seam_{keyring_.seams()};
};

check make_check(const std::string& name, check_kind kind) {
    check c;
    c.name = name;
    c.kind = kind;
    c.time_limit_s = 3;
    return c;
}

// Each row: the guard's unit and one check, the mode nginx serves in, and what the one cycle
// does: whether it restarts, its outcome, and words its log and its alert must hold.
TEST_F(GuardChecksAgainstSandbox, ChecksDecideRestartsAndTheEvidenceReachesLogAndAlert) {
    check http_nginx = make_check("站点", check_kind::http);
    http_nginx.url = "http://127.0.0.1:" + std::to_string(d_.nginx_port) + "/";
    check closed_port = make_check("端口", check_kind::tcp_port);
    closed_port.host = "127.0.0.1";
    closed_port.port = d_.closed_port;
    check from_here = http_nginx;
    from_here.name = "用户所见";
    from_here.kind = check_kind::http_here;
    check plugin = make_check("插件", check_kind::command);
    plugin.command = "sandbox-plugin 1 'WARNING - queue is long'";

    struct row {
        const char* tag;
        const char* nginx_mode;
        std::string unit;
        check c;
        bool restarts;
        const char* outcome;
        std::vector<std::string> log_parts;    // each in the log
        std::vector<std::string> alert_parts;  // each in the one alert; none: no alert
    };
    const row rows[] = {
        {"ok", "ok", "nginx", http_nginx, false, "正常", {"站点 ok (HTTP 200"}, {}},
        {"bad-gateway",
         "502",
         "nginx",
         http_nginx,
         true,
         "重启后未运行",
         {"restart for 站点: HTTP 502", "after 0 s: 站点 critical (HTTP 502",
          "server on nginx before the restart, status: ● nginx.service",
          "server on nginx after the restart, journal: ",
          "connect() failed (111: Connection refused) while connecting to upstream"},
         {"站点", "HTTP 502", "服务器上的状态（systemctl status）：\n● nginx.service",
          "Active: active (running)", "服务器上的日志（journalctl）：",
          "connect() failed (111: Connection refused)"}},
        {"from-here",
         "502",
         "nginx",
         from_here,
         true,
         "重启后未运行",
         {"restart for 用户所见: HTTP 502", "after 0 s: 用户所见 critical (HTTP 502"},
         {"用户所见", "HTTP 502", "connect() failed (111: Connection refused)"}},
        {"closed-port",
         "ok",
         "webapp",
         closed_port,
         true,
         "重启后未运行",
         {"restart for 端口: 127.0.0.1:" + std::to_string(d_.closed_port) + " refuses connections",
          "server on webapp before the restart, status: ● webapp.service"},
         {"端口", "refuses connections", "● webapp.service"}},
        {"warning",
         "ok",
         "nginx",
         plugin,
         false,
         "检查警告",
         {"插件 warning (WARNING - queue is long)"},
         {"WARNING - queue is long"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tag);
        ASSERT_EQ(suite_.server->run_inside("nginx-mode", r.nginx_mode), 0);
        // Each row a guard of its own: its own settings file, log and alert queue.
        const QString row_dir = dir_.path() + "/" + r.tag;
        ASSERT_TRUE(QDir().mkpath(row_dir));
        std::vector<int> pauses;
        cycle_seams seams = real_guard_seams();
        seams.pause = [&pauses](int ms) { pauses.push_back(ms); };
        const scoped_guard_seams fake_pause(seams);

        auto guard = std::make_unique<guard_object>(row_dir + "/conf.ini");
        guard->set_fields({QString::fromStdString(d_.host), QString::number(d_.port),
                           QString::fromStdString(d_.user), QString::fromStdString(d_.password),
                           "1"});
        watch_settings w;
        w.unit = r.unit;
        w.grace_seconds = 0;
        w.checks = {r.c};
        ASSERT_EQ(guard->save_watch(w).toStdString(), "");
        channel hook{"hook", "推送", true, generic_webhook{}};
        std::get<generic_webhook>(hook.config).secret.url =
            "http://127.0.0.1:" + std::to_string(robots_.port) + "/hook/ok?tag=" + r.tag;
        alert_settings alerts;
        alerts.channels = {hook};
        ASSERT_EQ(guard->save_alert_settings(alerts).toStdString(), "");
        // A failure is looked at a second time before the restart; at once here.
        restart_rules rules;
        rules.confirm_wait_seconds = 0;
        ASSERT_EQ(guard->save_rules(rules).toStdString(), "");

        const int restarts_before =
            count_lines(read_file(d_.calls_log), "systemctl restart " + r.unit);
        guard->arm(0, 1);
        ASSERT_TRUE(guard->check_now());
        ASSERT_TRUE(settle_background(60000)) << "the cycle did not end";
        // A failure's second look comes with the countdown's next tick, and the restart after it.
        ASSERT_TRUE(wait_until(
            [&] {
                return !guard->snapshot().busy &&
                       guard->snapshot().outcome_line.endsWith(QString::fromUtf8(r.outcome));
            },
            60000))
            << guard->snapshot().outcome_line.toStdString();
        // The alert's delivery runs after the cycle, on a task of its own.
        ASSERT_TRUE(settle_background(30000));

        const guard_snapshot& s = guard->snapshot();
        EXPECT_TRUE(s.outcome_line.endsWith(QString::fromUtf8(r.outcome)))
            << s.outcome_line.toStdString();
        const int restarts =
            count_lines(read_file(d_.calls_log), "systemctl restart " + r.unit) - restarts_before;
        EXPECT_EQ(restarts, r.restarts ? 1 : 0) << read_file(d_.calls_log);
        EXPECT_EQ(pauses, r.restarts ? std::vector<int>{0} : std::vector<int>{});

        const std::string log = file_text(guard->log_path()).toStdString();
        for (const std::string& part : r.log_parts) {
            EXPECT_NE(log.find(part), std::string::npos) << part << "\nin the log:\n" << log;
        }
        EXPECT_EQ(log.find(d_.password), std::string::npos);

        const std::vector<json> got = messages_tagged(r.tag);
        if (r.alert_parts.empty()) {
            EXPECT_TRUE(got.empty()) << got.size() << " alerts";
        } else {
            ASSERT_EQ(got.size(), 1u);
            ASSERT_TRUE(got[0].is_object()) << got[0].dump();
            const std::string message = got[0].value("message", "");
            EXPECT_NE(got[0].value("title", "").find(r.outcome), std::string::npos)
                << got[0].dump();
            for (const std::string& part : r.alert_parts) {
                EXPECT_NE(message.find(part), std::string::npos) << part << "\nin the alert:\n"
                                                                 << message;
            }
        }
        guard.reset();
        ASSERT_TRUE(settle_background());
    }
}

}  // namespace
}  // namespace vorn::test
