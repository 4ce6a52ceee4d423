// The window's alerts end to end: the real window guards the sandbox's nginx over the real SSH
// layer, the restart is switched between failing and working, and every kind of channel is
// configured at once against local servers: WeCom, DingTalk (signed), Feishu (signed) and a
// generic webhook over HTTPS with a test authority, mail over STARTTLS with a login. The servers
// judge each request's shape and signature themselves (Python's hmac) and Python's email package
// reads the mail, so what a channel "received" is what its server accepted. Each channel's
// address goes through a loopback relay of its own, which can refuse connections and let them
// through again at the same address. Secrets live in the session's keyring (scripts/test.sh or
// keyring-run.sh start one); without one the tests say so and skip.
//
// The clock the window and its alerts read is the real one moved forward, so checks, retry
// pauses and reminders fall due without waiting; delivery signs with the real clock, as the
// robots check it against theirs.

#include "engine/alert_dispatcher.h"
#include "engine/alert_settings.h"
#include "engine/cycle_runner.h"
#include "app/window/main_window.h"
#include "engine/password_store.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/window_probe.h"
#include "support/alert_servers.h"
#include "support/event_wait.h"
#include "support/files.h"
#include "support/sandbox_details.h"
#include "support/sandbox_server.h"
#include "support/temp_dir.h"
#include "support/tcp_relay.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::date_time;
using vorn::test::read_file;
using vorn::test::shell_quote;
using vorn::test::wait_until;

const std::string python = VORN_PYTHON3;
const std::string servers_dir = VORN_ALERT_SERVERS_DIR;
const std::string token = "7oken0f7herob0ts0123456789abcdef";
const std::string dingtalk_secret = "SECd1n6-e2e+s3cr3t/with=base64ish";
const std::string feishu_secret = "fe1shu-e2e-s3cr3t-Qw8";
const std::string mail_user = "guard@example.com";
const std::string mail_password = "m@il-e2e-pa55word";

// The channels by id; an id is also the robot server's name for the service it plays, and
// "mail" the mail server's.
const std::vector<std::string> channel_ids = {"wecom", "dingtalk", "feishu", "hook", "mail"};

// The alerts by the label their text starts with, named in ASCII so a failing comparison reads.
const char* const failure = "failure";
const char* const recovery = "recovery";
const char* const reminder = "reminder";

using received_labels = std::map<std::string, std::vector<std::string>>;

// One message a local server took: which channel, the server's verdict on shape, signature or
// login ("ok" when all held), the text as a reader sees it, and the request or mail as sent.
struct message {
    std::string channel;
    std::string verdict;
    std::string text;
    std::string raw;
};

// Reads the robots' and the mail server's logs with Python: the robots' JSON as each service
// reads it, the mail through the email package (subject decoded, body out of its base64).
const char* const reader = R"(
import base64, email, email.policy, json, sys
robots, mail, user = sys.argv[1:4]
def entries(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
out = []
for e in entries(robots):
    try:
        body = json.loads(e.get("body", ""))
    except ValueError:
        body = {}
    service = e.get("service", "?")
    if service == "feishu":
        text = body.get("content", {}).get("text", "")
    elif service == "hook":
        text = body.get("title", "") + "\n" + body.get("message", "")
    else:
        text = body.get("text", {}).get("content", "")
    out.append({"channel": service, "verdict": e.get("verdict", "?"), "text": text,
                "raw": e.get("body", "")})
for e in entries(mail):
    raw = base64.b64decode(e["data"])
    m = email.message_from_bytes(raw, policy=email.policy.default)
    ok = e["tls"] and e["login"] == user
    out.append({"channel": "mail", "verdict": "ok" if ok else f"tls {e['tls']}, login {e['login']}",
                "text": str(m["subject"]) + "\n" + m.get_content(),
                "raw": raw.decode("utf-8", "replace")})
print(json.dumps(out, ensure_ascii=False))
)";

std::string label_of(const std::string& text) {
    const std::pair<const char*, const char*> labels[] = {
        {"【故障】", failure}, {"【恢复】", recovery}, {"【仍未恢复】", reminder}};
    for (const auto& [start, name] : labels) {
        if (text.starts_with(start)) return name;
    }
    return "other: " + text.substr(0, text.find('\n'));
}

// The servers, the certificate authority and one relay per channel, for the whole suite.
struct alert_peers {
    explicit alert_peers(const fs::path& where) : dir(where) {
        certificates = vorn::test::make_test_certificates(dir);
        if (!certificates) return;
        robots = vorn::test::start_robots(python, servers_dir, dir, "good",
                                          {token, dingtalk_secret, feishu_secret});
        mail =
            vorn::test::start_mail(python, servers_dir, dir, "starttls", mail_user, mail_password);
        for (const std::string& id : channel_ids) {
            relays[id] =
                std::make_unique<vorn::test::tcp_relay>(id == "mail" ? mail.port : robots.port);
        }
    }
    bool ok() const {
        bool relays_ok = relays.size() == channel_ids.size();
        for (const auto& [id, relay] : relays) relays_ok = relays_ok && relay->ok();
        return certificates && robots.port > 0 && mail.port > 0 && relays_ok;
    }

    std::string robot_url(const std::string& id, const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(relays.at(id)->port()) + path;
    }

    // Every channel kind, each through its relay.
    std::vector<vorn::channel> channels() const {
        vorn::channel wecom{"wecom", "运维群", true, vorn::wecom_robot{}};
        std::get<vorn::wecom_robot>(wecom.config).secret.webhook_url =
            robot_url("wecom", "/wecom/ok?key=" + token);
        vorn::channel dingtalk{"dingtalk", "值班群", true, vorn::dingtalk_robot{}};
        auto& d = std::get<vorn::dingtalk_robot>(dingtalk.config);
        d.secret.webhook_url = robot_url("dingtalk", "/dingtalk/ok?access_token=" + token);
        d.secret.signing_secret = dingtalk_secret;
        vorn::channel feishu{"feishu", "飞书群", true, vorn::feishu_bot{}};
        auto& f = std::get<vorn::feishu_bot>(feishu.config);
        f.secret.webhook_url = robot_url("feishu", "/feishu/ok/" + token);
        f.secret.signing_secret = feishu_secret;
        vorn::channel hook{"hook", "推送", true, vorn::generic_webhook{}};
        std::get<vorn::generic_webhook>(hook.config).secret.url =
            robot_url("hook", "/hook/ok?token=" + token);
        vorn::channel mail_channel{"mail", "值班邮箱", true, vorn::email_account{}};
        auto& m = std::get<vorn::email_account>(mail_channel.config);
        m.server_url = "smtp://127.0.0.1:" + std::to_string(relays.at("mail")->port());
        m.user = mail_user;
        m.from = "vorn-guard@example.com";
        m.recipients = {"ops@example.com", "oncall@example.org"};
        m.secret.password = mail_password;
        return {wecom, dingtalk, feishu, hook, mail_channel};
    }

    std::vector<message> received() const {
        const std::string out = vorn::test::command_output(
            shell_quote(python) + " -c " + shell_quote(reader) + " " + shell_quote(robots.log) +
            " " + shell_quote(mail.log) + " " + shell_quote(mail_user));
        std::vector<message> got;
        const json all = json::parse(out, nullptr, false);
        if (!all.is_array()) {
            ADD_FAILURE() << "the servers' logs could not be read: " << out;
            return got;
        }
        for (const json& m : all) {
            got.push_back({m["channel"], m["verdict"], m["text"], m["raw"]});
        }
        return got;
    }

    fs::path dir;
    bool certificates = false;
    vorn::test::local_server robots;
    vorn::test::local_server mail;
    std::map<std::string, std::unique_ptr<vorn::test::tcp_relay>> relays;
};

class SandboxAlerts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { suite_.start(); }
    static void TearDownTestSuite() { suite_.stop(); }

    void SetUp() override {
        if (const std::string why = suite_.unavailable("alerts end to end"); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(suite_.server && suite_.server->details().has_value())
            << "the private sandbox did not start";
        details_ = *suite_.server->details();
        const QString conf = settings_dir_.filePath(QStringLiteral("conf.ini"));
        if (!vorn::keyring_answered(vorn::read_keyring_text(conf, "#probe").outcome)) {
            GTEST_SKIP() << "SKIPPED: no keyring answers on this session bus; the channels' "
                            "secrets live there (scripts/test.sh starts one)";
        }
        ASSERT_TRUE(peers_dir_.isValid());
        peers_ = std::make_unique<alert_peers>(peers_dir_.path().toStdString());
        ASSERT_TRUE(peers_->ok()) << "a local server did not start; python3-aiosmtpd and openssl "
                                     "come from scripts/setup.sh";

        vorn::platform_seams seams = vorn::real_platform();
        seams.message_box = [this](QWidget*, const QString& text) { boxes_.push_back(text); };
        seams.notify = [this](const vorn::notification& n, vorn::notification_done done) {
            notes_.push_back(n);
            if (done) done(true, QString());
        };
        seams.open_file = [](const QString&) { return true; };
        seams.cycle.now = [this] { return vorn::local_now() + skipped_.load(); };
        seams_.emplace(std::move(seams));
        here_.emplace(settings_dir_.path());
        open_window();
        const vorn::window_controls& c = window_->roles();
        c.host->setText(QString::fromStdString(details_.host));
        c.port->setText(QString::number(details_.port));
        c.user->setText(QString::fromStdString(details_.user));
        c.password->setText(QString::fromStdString(details_.password));
        // The modes used here (ok, systemctl-fails) leave nginx running; the counts assume it.
        const long master = std::atol(read_file(details_.dir + "/nginx/nginx.pid").c_str());
        ASSERT_TRUE(master > 0 && suite_.server->host_pid_of(static_cast<pid_t>(master)) != 0)
            << "the sandbox's nginx does not run";
    }

    void TearDown() override {
        if (window_) {
            close_window();
            // Whatever a test did, no secret is anywhere it may not be.
            expect_no_secret_anywhere();
            EXPECT_TRUE(boxes_.empty()) << boxes_.front().toStdString();
        }
        seams_.reset();
        here_.reset();
    }

    // A window on the conf.ini of this test, trusting the test authority as the channels'.
    void open_window() {
        window_ = std::make_unique<vorn::main_window>();
        // Set before anything starts the alerts up: a queue left by an earlier window is sent then.
        window_->guard().alerts().options.ca_file = (peers_->dir / "ca.pem").string();
        window_->guard().alerts().options.timeout = std::chrono::seconds(5);
        log_path_ = window_->guard().log_path().toStdString();
        queue_path_ = window_->guard().alerts().queue_path().toStdString();
    }

    void close_window() {
        EXPECT_TRUE(wait_until([] { return !vorn::cycle_running(); }, 60000));
        EXPECT_TRUE(settle());
        window_.reset();
    }

    void configure(int reminder_hours) {
        vorn::alert_settings s;
        s.reminder_hours = reminder_hours;
        s.channels = peers_->channels();
        ASSERT_TRUE(window_->guard().alerts().save(s).isEmpty());
        // Each channel's secrets went to the keyring, none of them to conf.ini.
        const QString conf = window_->guard().snapshot().settings_file;
        for (const vorn::channel& c : s.channels) {
            const vorn::keyring_read stored =
                vorn::read_keyring_text(conf, vorn::alert_keyring_suffix(c.id));
            ASSERT_EQ(stored.outcome, vorn::keyring_outcome::done) << c.id;
            EXPECT_EQ(stored.password.toStdString(), vorn::encode_key_values(vorn::secrets_of(c)))
                << c.id;
        }
    }

    // Until no alert is being sent and what the senders handed back (log lines, a send held
    // back meanwhile) has been taken in.
    static bool settle() {
        for (int round = 0; round < 50; ++round) {
            if (!wait_until([] { return !vorn::alert_dispatcher::sending(); }, 30000)) return false;
            QCoreApplication::processEvents();
            if (!vorn::alert_dispatcher::sending()) return true;
        }
        return false;
    }

    void mode(const std::string& name) {
        ASSERT_EQ(suite_.server->run("restart-mode", name), 0) << name;
    }

    // Arms the guard on the sandbox's nginx, checking every `minutes`.
    void arm(const char* minutes = "1") {
        const vorn::window_controls& c = window_->roles();
        c.services[1]->setChecked(true);  // Nginx
        c.interval->setText(minutes);
        c.start->click();
        ASSERT_TRUE(countdown_timer(*window_).isActive());
    }

    // A cycle in restart mode `restart_mode`, started by the real countdown: the next check is
    // brought to a second from now. Then the alerts it called for are sent.
    void cycle(const std::string& restart_mode) {
        mode(restart_mode);
        skipped_ += window_->guard().snapshot().next_check - now() - 1;
        ASSERT_TRUE(wait_until([this] { return window_->guard().snapshot().busy; }, 10000))
            << "the countdown never started a cycle";
        ASSERT_TRUE(wait_until([this] { return !window_->guard().snapshot().busy; }, 90000))
            << "the cycle did not end";
        const std::string footer = window_->roles().outcome->text().toStdString();
        EXPECT_TRUE(footer.ends_with(restart_mode == "ok" ? " 已重启" : " 重启失败")) << footer;
        ASSERT_TRUE(settle());
    }

    date_time now() const { return vorn::local_now() + skipped_.load(); }

    // What each channel's server accepted, as the alert labels in order. A request the server
    // refused (a wrong signature, a bad shape, no TLS or login) is a failure of its own.
    received_labels labels() const {
        received_labels got;
        for (const std::string& id : channel_ids) got[id];
        for (const message& m : peers_->received()) {
            EXPECT_EQ(m.verdict, "ok") << m.channel << ": " << m.raw;
            got[m.channel].push_back(label_of(m.text));
        }
        return got;
    }

    void expect_everywhere(const char* label) {
        for (const std::string& id : channel_ids) expected_[id].push_back(label);
    }

    // The secrets this test knows, and the SSH password: none in any file beside conf.ini (the
    // conf.ini itself, the log, the queue), in any message a server took, or in a notification.
    std::vector<std::string> secrets() const {
        return {token, dingtalk_secret, feishu_secret, mail_password, details_.password};
    }

    void expect_no_secret_anywhere() {
        std::map<std::string, std::string> places;
        for (const QString& name : QDir(settings_dir_.path()).entryList(QDir::Files)) {
            places["file " + name.toStdString()] =
                read_file(settings_dir_.filePath(name).toStdString());
        }
        ASSERT_TRUE(places.contains("file conf.ini"));
        ASSERT_TRUE(places.contains("file " + fs::path(log_path_).filename().string()));
        for (const message& m : peers_->received()) {
            places["message to " + m.channel + ": " + m.text] = m.raw + "\n" + m.text;
        }
        for (const vorn::notification& n : notes_) {
            places["notification " + n.summary.toStdString()] = (n.summary + n.body).toStdString();
        }
        for (const auto& [where, text] : places) {
            for (const std::string& secret : secrets()) {
                EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << where;
            }
        }
    }

    std::string log() const { return read_file(log_path_); }

    static inline vorn::test::suite_sandbox suite_;

    vorn::test::sandbox_details details_;
    QTemporaryDir peers_dir_;
    std::unique_ptr<alert_peers> peers_;
    std::atomic<date_time> skipped_{0};
    QTemporaryDir settings_dir_;
    std::optional<vorn::scoped_platform> seams_;
    std::optional<vorn::scoped_program_directory> here_;
    std::vector<QString> boxes_;
    std::vector<vorn::notification> notes_;
    std::unique_ptr<vorn::main_window> window_;
    std::string log_path_;
    std::string queue_path_;
    received_labels expected_{
        {"wecom", {}}, {"dingtalk", {}}, {"feishu", {}}, {"hook", {}}, {"mail", {}}};
};

// --- which cycles alert: a change of outcome, on every channel, once ---------------------------

TEST_F(SandboxAlerts, AChangeOfOutcomeReachesEveryChannelOnceARepeatDoesNot) {
    configure(0);
    // Checks 11 minutes apart: the restart counters start over after 10 healthy minutes, so the
    // last failure is a failure of its own, not the third within the restart budget.
    arm("11");
    struct step {
        const char* restart_mode;
        const char* alert;  // what every channel gets after this cycle; nullptr: nothing
    };
    const step steps[] = {
        {"systemctl-fails", failure},  // the first outcome after Start is a failure
        {"systemctl-fails", nullptr},  // it goes on
        {"ok", recovery},
        {"ok", nullptr},
        {"systemctl-fails", failure},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i + 1) + ", " + steps[i].restart_mode);
        cycle(steps[i].restart_mode);
        if (steps[i].alert) expect_everywhere(steps[i].alert);
        EXPECT_EQ(labels(), expected_);
    }

    // The failure names server and outcome, its cause in Chinese with what to do, and the
    // systemctl line the log quotes as its detail.
    static const std::regex reason_line(R"(outcome 重启失败, reason: (.*))");
    std::smatch m;
    const std::string logged = log();
    ASSERT_TRUE(std::regex_search(logged, m, reason_line)) << logged;
    const std::string reason = m[1];
    EXPECT_NE(reason.find("Job for nginx.service failed"), std::string::npos) << reason;
    std::map<std::string, int> failures_read;
    for (const message& got : peers_->received()) {
        if (label_of(got.text) != failure) continue;
        ++failures_read[got.channel];
        EXPECT_NE(got.text.find(details_.host), std::string::npos) << got.channel << got.text;
        EXPECT_NE(got.text.find("重启失败"), std::string::npos) << got.channel << got.text;
        EXPECT_NE(got.text.find("原因：重启命令失败——"), std::string::npos)
            << got.channel << got.text;
        EXPECT_NE(got.text.find("。详情：" + reason), std::string::npos) << got.channel << got.text;
    }
    EXPECT_EQ(failures_read.size(), channel_ids.size());
    // Each delivery is a log line naming its channel.
    for (const vorn::channel& c : peers_->channels()) {
        const std::string delivered = vorn::channel_title(c) + ": delivered";
        EXPECT_NE(logged.find(delivered), std::string::npos) << delivered << "\n" << logged;
    }
}

// --- a restart that always fails: the budget's restarts, then none, one escalation -----------

TEST_F(SandboxAlerts, ARestartThatAlwaysFailsStopsAtTheBudgetWithOneEscalation) {
    configure(0);
    arm();
    mode("systemctl-fails");
    // Eight checks a minute apart, each started by the real countdown.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("check " + std::to_string(i + 1));
        skipped_ += window_->guard().snapshot().next_check - now() - 1;
        ASSERT_TRUE(wait_until([this] { return window_->guard().snapshot().busy; }, 10000));
        ASSERT_TRUE(wait_until([this] { return !window_->guard().snapshot().busy; }, 90000));
        ASSERT_TRUE(settle());
    }
    const std::string logged = log();
    std::size_t restarts = 0;
    for (std::size_t at = 0; (at = logged.find("outcome 重启失败", at)) != std::string::npos; ++at)
        ++restarts;
    EXPECT_EQ(restarts, 3u) << logged;
    EXPECT_NE(logged.find("restart budget spent"), std::string::npos) << logged;
    const std::string footer = window_->roles().outcome->text().toStdString();
    EXPECT_TRUE(footer.ends_with(" 已停止重启")) << footer;
    // The first failed restart, the escalation, and (nginx itself still runs) the notice that
    // the service is well: nothing more at the checks after it.
    expect_everywhere(failure);
    expect_everywhere(failure);
    expect_everywhere(recovery);
    EXPECT_EQ(labels(), expected_);
    std::map<std::string, int> escalations;
    for (const message& got : peers_->received()) {
        if (got.text.find("需要人工处理") == std::string::npos) continue;
        ++escalations[got.channel];
        EXPECT_NE(got.text.find("最近的重启："), std::string::npos) << got.channel << got.text;
        EXPECT_NE(got.text.find("重启失败"), std::string::npos) << got.channel << got.text;
    }
    for (const std::string& id : channel_ids) EXPECT_EQ(escalations[id], 1) << id;
}

// --- a reminder while the failure lasts, at its interval and not before -----------------------

TEST_F(SandboxAlerts, ALastingFailureRemindsEveryChannelAtItsInterval) {
    configure(2);
    // Checks a day apart: between them only the reminder's own look at the clock can alert.
    arm("1440");
    cycle("systemctl-fails");
    expect_everywhere(failure);
    ASSERT_EQ(labels(), expected_);
    const date_time failed_at = now();
    struct look {
        int minutes_later;
        bool reminds;  // one more reminder on every channel
    };
    const look looks[] = {{1, false},   {60, false},  {119, false}, {120, true},
                          {121, false}, {239, false}, {240, true}};
    for (const look& l : looks) {
        SCOPED_TRACE(std::to_string(l.minutes_later) + " minutes after the failure");
        skipped_ += failed_at + l.minutes_later * 60 - now();
        window_->guard().check_reminder();
        ASSERT_TRUE(settle());
        if (l.reminds) expect_everywhere(reminder);
        EXPECT_EQ(labels(), expected_);
    }
    // The recovery, then no reminder however long it stays well.
    cycle("ok");
    expect_everywhere(recovery);
    skipped_ += 5 * 3600;
    window_->guard().check_reminder();
    ASSERT_TRUE(settle());
    EXPECT_EQ(labels(), expected_);
}

// --- a channel that is down: its alert waits, and comes once it is back ------------------------

struct outage {
    const char* channel;  // refused while the alert falls due
    bool restart;         // a new window on the same conf.ini sends what the old one queued
};

std::ostream& operator<<(std::ostream& os, const outage& o) {
    return os << o.channel << (o.restart ? " across a restart" : "");
}

TEST_F(SandboxAlerts, AChannelThatIsDownGetsItsAlertOnceItIsBack) {
    configure(0);
    const outage outages[] = {
        {"wecom", false}, {"feishu", true}, {"mail", true}, {"dingtalk", false}, {"hook", true},
    };
    for (const outage& o : outages) {
        std::ostringstream trace;
        trace << o;
        SCOPED_TRACE(trace.str());
        vorn::test::tcp_relay& relay = *peers_->relays.at(o.channel);
        // From a guard whose last outcome is a success, so that the next failure alerts. Checks a
        // day apart: the hours skipped for the retry pauses never bring one due unasked.
        ASSERT_TRUE(wait_until([this] { return !window_->guard().snapshot().busy; }, 90000));
        if (!countdown_timer(*window_).isActive()) arm("1440");
        if (window_->guard().snapshot().last_success != true) {
            const bool was_failing = window_->guard().snapshot().last_success == false;
            cycle("ok");
            if (was_failing) expect_everywhere(recovery);
        }
        ASSERT_EQ(labels(), expected_);

        relay.refuse();
        cycle("systemctl-fails");
        for (const std::string& id : channel_ids) {
            if (id != o.channel) expected_[id].push_back(failure);
        }
        EXPECT_EQ(labels(), expected_) << "the other channels do not wait for the one down";
        std::string title;
        for (const vorn::channel& c : peers_->channels()) {
            if (c.id == o.channel) title = vorn::channel_title(c);
        }
        EXPECT_NE(log().find(title + ": failed"), std::string::npos) << log();
        const std::string queued = read_file(queue_path_);
        // An entry's line, not the channel's record of its failure.
        EXPECT_NE(queued.find('\t' + std::string(o.channel) + "\tfailure\t"), std::string::npos)
            << queued;
        for (const std::string& secret : secrets()) {
            EXPECT_EQ(queued.find(secret), std::string::npos) << "a secret in the queue";
        }

        if (o.restart) {
            close_window();
            open_window();
        }
        relay.pass();
        // Back, but its retry pause (30 s after the first failed attempt) has not run out.
        skipped_ += 15;
        window_->guard().alerts().send_due();
        ASSERT_TRUE(settle());
        EXPECT_EQ(labels(), expected_) << "sent before its retry pause ran out";
        skipped_ += 20;
        window_->guard().alerts().send_due();
        ASSERT_TRUE(settle());
        expected_[o.channel].push_back(failure);
        EXPECT_EQ(labels(), expected_) << "not sent once the channel was back";
        // Once: neither a later send nor (after a restart) another window sends it again.
        skipped_ += 3600;
        window_->guard().alerts().send_due();
        ASSERT_TRUE(settle());
        if (o.restart) {
            close_window();
            open_window();
            window_->guard().alerts().send_due();
            ASSERT_TRUE(settle());
        }
        EXPECT_EQ(labels(), expected_) << "sent twice";
    }
}

}  // namespace
