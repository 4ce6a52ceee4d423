// The window's alerts: outcomes reach the configured channels through the local robot server
// (the alert layer's own test server, over plain HTTP on loopback), the queue outlives the
// window, and the dialog keeps channels in conf.ini and their secrets in the keyring alone.

#include "app/alerts/alert_channels_dialog.h"
#include "app/tray/guards_tray.h"
#include "engine/alert_dispatcher.h"
#include "engine/background_task.h"
#include "engine/password_store.h"
#include "support/memory_keyring.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/window_guard_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace vorn::test {
namespace {

const std::string token = "t0ken-0f-the-r0b0t-5a9e";
const std::string ssh_password = "s3cret-ssh-pa55";

// The alert layer's robot server on 127.0.0.1 over plain HTTP; every request is one JSON line
// of its log.
struct robot_server {
    explicit robot_server(const QString& dir) {
        const std::string port_file = (dir + "/robots.port").toStdString();
        log = (dir + "/robots.log").toStdString();
        process = std::make_unique<test::child_process>(std::vector<std::string>{
            VORN_PYTHON3, std::string(VORN_ALERT_SERVERS_DIR) + "/alert_robot_server.py",
            "--port-file", port_file, "--log", log, "--token", token});
        test::wait_until(
            [&] {
                port = std::atoi(test::read_file(port_file).c_str());
                return port > 0 || !process->running();
            },
            20000);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // The requests that reached `service`, in order.
    std::vector<std::string> bodies(const std::string& service) const {
        std::vector<std::string> out;
        std::istringstream lines(test::read_file(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"service\": \"" + service + "\"") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    std::unique_ptr<test::child_process> process;
    std::string log;
    int port = 0;
};

channel wecom_channel(const std::string& id, const std::string& url, bool enabled = true) {
    channel c{id, "运维群", enabled, wecom_robot{}};
    std::get<wecom_robot>(c.config).secret.webhook_url = url;
    return c;
}

QString file_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class Alerts : public window_guard_fixture {
  protected:
    void SetUp() override {
        ASSERT_GT(robots_.port, 0) << "the robot server did not start";
        window_guard_fixture::SetUp();
        fill_connection("10.0.0.5", "22", "root", QString::fromStdString(ssh_password));
    }

    QString conf() { return dir_.path() + "/conf.ini"; }

    // Writes the channels as the dialog's OK does.
    void configure(const std::vector<channel>& channels, int reminder_hours = 0) {
        alert_settings s;
        s.channels = channels;
        s.reminder_hours = reminder_hours;
        ASSERT_TRUE(window_->guard().alerts().save(s).isEmpty());
    }

    bool wait_for_alerts() {
        const bool done = test::wait_until([] { return !alert_dispatcher::sending(); }, 20000);
        QCoreApplication::processEvents();
        return done;
    }

    // A cycle when the next check falls due, or at `at` when that is later.
    void cycle(bool succeed, date_time at = 0) {
        server_->restart_status = succeed ? 0 : 1;
        server_->restart_error = succeed ? "" : "sudo: a password is required";
        // sudo then gets the password and turns it down the same way.
        server_->retry_status = server_->restart_status;
        server_->retry_words = server_->restart_error;
        tick_at(std::max(at, state().next_check));
        ASSERT_TRUE(wait_for_worker());
        ASSERT_TRUE(wait_for_alerts());
    }

    void reopen_window() {
        ASSERT_TRUE(wait_for_alerts());
        window_.reset();
        window_ = std::make_unique<main_window>();
    }

    memory_keyring keyring_;
    scoped_keyring keyring_seam_{keyring_.seams()};
    robot_server robots_{dir_.path()};
};

TEST_F(Alerts, ChangesReachEnabledChannelsOnceRepeatsDoNot) {
    configure({wecom_channel("ops", robots_.url("/wecom/ok?key=" + token)),
               wecom_channel("off", robots_.url("/wecom/off?key=" + token), false)});
    start(2, "1");
    struct step {
        bool succeed;
        std::size_t messages;  // requests the enabled robot has seen after this cycle
    };
    const step steps[] = {{false, 1}, {false, 1}, {true, 2}, {true, 2}, {false, 3}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        cycle(steps[i].succeed);
        EXPECT_EQ(robots_.bodies("wecom").size(), steps[i].messages);
    }
    const std::vector<std::string> sent = robots_.bodies("wecom");
    ASSERT_EQ(sent.size(), 3u);
    for (const std::string& body : sent) {
        EXPECT_NE(body.find("\"path\": \"/wecom/ok\""), std::string::npos) << body;
        EXPECT_NE(body.find("\"verdict\": \"ok\""), std::string::npos) << body;
        EXPECT_EQ(body.find(ssh_password), std::string::npos) << body;
    }
    EXPECT_NE(sent[0].find("重启失败"), std::string::npos);
    EXPECT_NE(sent[0].find("sudo: a password is required"), std::string::npos);
    EXPECT_NE(sent[0].find("10.0.0.5"), std::string::npos);
    EXPECT_NE(sent[1].find("已重启"), std::string::npos);

    window_->close();
    const QString log = file_text(window_->guard().log_path());
    EXPECT_TRUE(log.contains(QStringLiteral("运维群"))) << log.toStdString();
    for (const QString& file : {conf(), window_->guard().log_path()}) {
        const QString text = file_text(file);
        EXPECT_FALSE(text.contains(QString::fromStdString(token))) << file.toStdString();
        EXPECT_FALSE(text.contains(QString::fromStdString(ssh_password))) << file.toStdString();
    }
}

// A channel whose deliveries begin to fail is said once on the desktop, with where to look, and
// marked in the tray while it fails; further failed attempts add no notification.
TEST_F(Alerts, AChannelThatStartsFailingIsSaidOnceAndMarkedInTheTray) {
    configure({wecom_channel("ops", "http://127.0.0.1:1/wecom/ok?key=" + token)});
    start(2, "1");
    const auto channel_notes = [this] {
        return std::count_if(desktop_.notes.begin(), desktop_.notes.end(),
                             [](const notification& n) {
                                 return n.summary.startsWith(QStringLiteral("告警通道发送失败"));
                             });
    };
    const auto tray_tip = [this] {
        return tray_tool_tip({view_of(state(), server_->clock, false)}, false);
    };
    EXPECT_FALSE(tray_tip().contains(QStringLiteral("告警通道发送失败")));
    cycle(false);
    EXPECT_TRUE(state().channels_failing);
    EXPECT_EQ(channel_notes(), 1);
    const auto note =
        std::find_if(desktop_.notes.begin(), desktop_.notes.end(), [](const notification& n) {
            return n.summary.startsWith(QStringLiteral("告警通道发送失败"));
        });
    ASSERT_NE(note, desktop_.notes.end());
    EXPECT_TRUE(note->summary.contains(QStringLiteral("运维群")));
    EXPECT_TRUE(note->body.contains(QStringLiteral("告警通道…")));
    EXPECT_TRUE(tray_tip().contains(QStringLiteral("告警通道发送失败")));
    // Another failed attempt, and another failure queued: still one notification.
    window_->guard().alerts().send_due();
    ASSERT_TRUE(wait_for_alerts());
    cycle(true);
    cycle(false);
    EXPECT_EQ(channel_notes(), 1);
    EXPECT_TRUE(state().channels_failing);
}

TEST_F(Alerts, AQueuedAlertOutlivesTheWindowAndIsSentOnceItsChannelAnswers) {
    // Nothing listens here yet: the failure waits in the queue.
    configure({wecom_channel("ops", "http://127.0.0.1:1/wecom/ok?key=" + token)});
    start(2, "1");
    cycle(false);
    const QString queue = window_->guard().alerts().queue_path();
    EXPECT_TRUE(QFile::exists(queue));
    EXPECT_FALSE(file_text(queue).contains(QString::fromStdString(token)));
    // The next attempt is the queue's first retry pause away.
    const QTimer& retry = *window_->guard().alerts().findChild<QTimer*>(QStringLiteral("retry"));
    EXPECT_TRUE(retry.isActive());
    EXPECT_NEAR(retry.remainingTime(), retry_pause(1) * 1000, 1000);

    // The robot is reachable under its real address by the next start, after the first retry
    // pause; the new window sends what the old one left, once.
    keyring_.entries[conf() + alert_keyring_suffix("ops")] =
        QString::fromStdString(encode_key_values({{"url", robots_.url("/wecom/ok?key=" + token)}}));
    server_->clock = server_->clock + 3600;
    reopen_window();
    window_->guard().alerts().send_due();
    ASSERT_TRUE(wait_for_alerts());
    window_->guard().alerts().send_due();
    ASSERT_TRUE(wait_for_alerts());
    const std::vector<std::string> sent = robots_.bodies("wecom");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("重启失败"), std::string::npos);
    const QString log = file_text(window_->guard().log_path());
    EXPECT_FALSE(log.contains(QString::fromStdString(token)));
}

TEST_F(Alerts, ALastingFailureRemindsAtItsIntervalAndNotBefore) {
    configure({wecom_channel("ops", robots_.url("/wecom/ok?key=" + token))}, 2);
    start(2, "1");
    cycle(false);
    const date_time failed_at = server_->clock;
    struct check {
        std::int64_t minutes_later;
        std::size_t messages;  // the failure plus the reminders so far
    };
    const check checks[] = {{1, 1}, {60, 1}, {119, 1}, {120, 2}, {121, 2}, {239, 2}, {240, 3}};
    for (const check& c : checks) {
        SCOPED_TRACE(c.minutes_later);
        server_->clock = failed_at + c.minutes_later * 60;
        window_->guard().check_reminder();
        ASSERT_TRUE(wait_for_alerts());
        EXPECT_EQ(robots_.bodies("wecom").size(), c.messages);
    }
    // Back to success: a recovery, and no reminder after it.
    cycle(true);
    server_->clock = server_->clock + 5 * 3600;
    window_->guard().check_reminder();
    ASSERT_TRUE(wait_for_alerts());
    const std::vector<std::string> sent = robots_.bodies("wecom");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[1].find("仍未恢复"), std::string::npos) << sent[1];
    EXPECT_NE(sent[3].find("【恢复】"), std::string::npos) << sent[3];
}

TEST_F(Alerts, MutedAlertsReachNoChannelAndTheNextChangeAfterTheMuteDoes) {
    configure({wecom_channel("ops", robots_.url("/wecom/ok?key=" + token))}, 1);
    start(2, "1");
    window_->guard().mute_until(server_->clock + 3 * 3600);
    cycle(false);  // the first failure: held back
    server_->clock = server_->clock + 3600;
    window_->guard().check_reminder();  // a reminder falls due within the mute: held back too
    ASSERT_TRUE(wait_for_alerts());
    EXPECT_EQ(robots_.bodies("wecom").size(), 0u);
    EXPECT_TRUE(
        file_text(window_->guard().log_path()).contains(QStringLiteral("alerts are muted")));

    cycle(true, server_->clock + 3 * 3600);  // past the mute
    const std::vector<std::string> sent = robots_.bodies("wecom");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("【恢复】"), std::string::npos) << sent[0];
}

TEST_F(Alerts, WithoutAKeyringSecretsAreNotWrittenAnywhereAndThatIsSaidOnce) {
    // Each call to a keyring that does not answer costs its whole bound: count them.
    int alert_calls = 0;
    const auto counted = [&alert_calls](const QString& key) {
        if (key.contains(QStringLiteral("#alert."))) ++alert_calls;
    };
    scoped_keyring silent({[counted](const QString& key) {
                               counted(key);
                               return keyring_read{keyring_outcome::no_answer, {}};
                           },
                           [counted](const QString& key, const QString&) {
                               counted(key);
                               return keyring_outcome::no_answer;
                           }});
    // Two saves, each with a new address to store.
    for (const char* group : {"1", "2"}) {
        configure({wecom_channel(
            "ops", robots_.url("/wecom/ok?group=" + std::string(group) + "&key=" + token))});
    }
    window_->close();
    const QString log = file_text(window_->guard().log_path());
    EXPECT_EQ(log.count(QStringLiteral("告警通道的地址和密钥无法安全保存")), 1)
        << log.toStdString();
    for (const QString& file : {conf(), window_->guard().log_path()}) {
        EXPECT_FALSE(file_text(file).contains(QString::fromStdString(token))) << file.toStdString();
    }
    // Three channels at once, saved and then read at the next start: one call each way.
    reopen_window();
    window_->guard().load_secrets();
    alert_calls = 0;
    configure({wecom_channel("a", robots_.url("/wecom/ok?key=" + token)),
               wecom_channel("b", robots_.url("/wecom/ok?key=" + token)),
               wecom_channel("c", robots_.url("/wecom/ok?key=" + token))});
    EXPECT_EQ(alert_calls, 1);
    reopen_window();
    EXPECT_EQ(window_->guard().alerts().settings().channels.size(), 3u);
    EXPECT_EQ(alert_calls, 2);
    window_->close();
    for (const QString& name : QDir(dir_.path()).entryList(QDir::Files)) {
        if (name.startsWith(QStringLiteral("robots"))) continue;  // the test server's own files
        EXPECT_FALSE(file_text(dir_.path() + '/' + name).contains(QString::fromStdString(token)))
            << name.toStdString();
    }
}

TEST_F(Alerts, DialogKeepsChannelsInConfIniAndSecretsInTheKeyring) {
    // The window's own section, written at close, and the dialog's sections keep each other.
    ui().host->setText(QStringLiteral("192.0.2.7"));
    window_->close();
    reopen_window();

    QList<QAction*> actions = ui().outcome->actions();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions[0]->text(), QStringLiteral("告警通道…"));
    EXPECT_EQ(ui().outcome->contextMenuPolicy(), Qt::ActionsContextMenu);
    actions[0]->trigger();
    auto* dialog = window_->findChild<alert_channels_dialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->add_button->click();
    channel_form* form = dialog->open_form();
    ASSERT_NE(form, nullptr);
    const std::string dingtalk_secret = "SECsign-me-4711";
    form->kind->setCurrentIndex(1);  // 钉钉机器人
    form->name->setText(QStringLiteral("值班群"));
    form->webhook_url->setText(
        QString::fromStdString(robots_.url("/dingtalk-plain/ok?access_token=" + token)));
    form->signing_secret->setText(QString::fromStdString(dingtalk_secret));
    EXPECT_FALSE(form->mail_server->isVisibleTo(form));
    form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    ASSERT_EQ(dialog->list->count(), 1);
    dialog->reminder_hours->setValue(3);
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    QCoreApplication::processEvents();

    const QString ini = file_text(conf());
    EXPECT_TRUE(ini.contains(QStringLiteral("ip=192.0.2.7"))) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QStringLiteral("[alert.c1]"))) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QStringLiteral("kind=dingtalk"))) << ini.toStdString();
    EXPECT_TRUE(ini.contains(QStringLiteral("reminder_hours=3"))) << ini.toStdString();
    for (const std::string& secret : {token, dingtalk_secret}) {
        EXPECT_FALSE(ini.contains(QString::fromStdString(secret)));
    }
    const QString stored = keyring_.entries[conf() + alert_keyring_suffix("c1")];
    EXPECT_TRUE(stored.contains(QString::fromStdString(token)));
    EXPECT_TRUE(stored.contains(QString::fromStdString(dingtalk_secret)));

    // A restart shows it again, secrets from the keyring; the window's close keeps it.
    window_->close();
    reopen_window();
    EXPECT_TRUE(file_text(conf()).contains(QStringLiteral("[alert.c1]")));
    window_->edit_alert_channels();
    dialog = window_->findChild<alert_channels_dialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->list->count(), 1);
    EXPECT_TRUE(dialog->list->item(0)->text().contains(QStringLiteral("值班群")));
    EXPECT_EQ(dialog->reminder_hours->value(), 3);
    dialog->edit_button->click();
    ASSERT_NE(dialog->open_form(), nullptr);
    // The unsigned robot refuses a signed request; this one was saved with its secret.
    EXPECT_EQ(dialog->open_form()->signing_secret->text().toStdString(), dingtalk_secret);
    dialog->open_form()->signing_secret->clear();
    dialog->open_form()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();

    // 发送测试 shows the robot's own answer.
    dialog->list->setCurrentRow(0);
    dialog->test_button->click();
    ASSERT_TRUE(test::wait_until(
        [&] {
            QCoreApplication::processEvents();
            return !dialog->testing();
        },
        20000));
    EXPECT_EQ(dialog->answer->text(), QStringLiteral("发送成功：对方已接受。详情：errcode 0: ok"));
    EXPECT_EQ(robots_.bodies("dingtalk").size(), 1u);

    // 启用 is the item's check box.
    dialog->list->item(0)->setCheckState(Qt::Unchecked);
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(file_text(conf()).contains(QStringLiteral("enabled=0")));
    EXPECT_FALSE(window_->guard().alerts().settings().channels.at(0).enabled);

    // Removing it takes its keyring entry too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window_->edit_alert_channels();
    dialog = window_->findChild<alert_channels_dialog*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->list->count(), 1);
    EXPECT_EQ(dialog->list->item(0)->checkState(), Qt::Unchecked);
    dialog->remove_button->click();
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(keyring_.entries.count(conf() + alert_keyring_suffix("c1")), 0u);
    EXPECT_FALSE(file_text(conf()).contains(QStringLiteral("[alert.c1]")));
}

// 发送测试 names the server typed in the window, and says so when none is.
TEST_F(Alerts, TestMessageNamesTheTypedServerOrSaysNoneIs) {
    configure({wecom_channel("ops", robots_.url("/wecom/ok?key=" + token))});
    const struct {
        QString host;
        const char* line;  // the body is JSON within the log's JSON: its line ends read \\n
    } rows[] = {
        {QStringLiteral("192.0.2.7"), "服务器：192.0.2.7\\\\n"},
        {QString(), "服务器：（未填写）\\\\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        ui().host->setText(r.host);
        window_->edit_alert_channels();
        auto* dialog = window_->findChild<alert_channels_dialog*>();
        ASSERT_NE(dialog, nullptr);
        const std::size_t before = robots_.bodies("wecom").size();
        dialog->list->setCurrentRow(0);
        dialog->test_button->click();
        ASSERT_TRUE(test::wait_until(
            [&] {
                QCoreApplication::processEvents();
                return !dialog->testing();
            },
            20000));
        const std::vector<std::string> sent = robots_.bodies("wecom");
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_NE(sent.back().find(r.line), std::string::npos) << sent.back();
        dialog->reject();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(Alerts, TheFormTakesOnlyAChannelThatCanSend) {
    window_->edit_alert_channels();
    auto* dialog = window_->findChild<alert_channels_dialog*>();
    ASSERT_NE(dialog, nullptr);
    struct row {
        int kind;
        QString url;
        bool taken;
        QString says;  // how the form's line begins: the cause in Chinese, then what to do
    };
    const row rows[] = {
        {0, QStringLiteral("ftp://127.0.0.1/wecom"), false,
         QStringLiteral("地址须以 https:// 开头——")},
        // A required field left empty is named as such before anything else is looked at.
        {0, QString(), false, QStringLiteral("请填写“")},
        // http:// only to loopback
        {3, QStringLiteral("http://192.0.2.1/hook"), false,
         QStringLiteral("只有发往本机的地址可用 http://——")},
        {0, QString::fromStdString(robots_.url("/wecom/ok?key=x")), true, QString()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url.toStdString());
        const int before = dialog->list->count();
        dialog->add_button->click();
        channel_form* form = dialog->open_form();
        ASSERT_NE(form, nullptr);
        form->kind->setCurrentIndex(r.kind);
        form->webhook_url->setText(r.url);
        form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        EXPECT_EQ(dialog->list->count(), before + (r.taken ? 1 : 0));
        EXPECT_EQ(form->problem->text().isEmpty(), r.taken);
        EXPECT_TRUE(form->problem->text().startsWith(r.says))
            << form->problem->text().toStdString();
        if (!r.taken) form->reject();
        QCoreApplication::processEvents();
    }
}

// A robot that takes the connection and never answers: a socket listening on 127.0.0.1 that
// nobody accepts on, so the request is sent and then waits.
struct stalled_robot {
    stalled_robot() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~stalled_robot() { close(fd); }
    int fd = -1;
    int port = 0;
};

// The end of the process as main does it, once an alert send and a test send hang on a stalled
// robot and their owners are gone. A thread still at work when exit() would run the static
// destructors is caught by an exit handler that runs before them, with status 3.
[[noreturn]] void end_while_sends_hang() {
    const stalled_robot robot;
    QTemporaryDir dir;
    memory_keyring keyring;
    const scoped_keyring keyring_seam(keyring.seams());
    if (robot.port == 0 || !dir.isValid()) std::_Exit(2);
    const channel stalled = wecom_channel(
        "ops", "http://127.0.0.1:" + std::to_string(robot.port) + "/wecom/stall?key=" + token);
    alert_settings settings;
    settings.channels = {stalled};

    auto* alerts = new alert_dispatcher(dir.path() + "/conf.ini", [](const std::string&) {});
    // Far longer than the end of the process waits.
    alerts->options.timeout = std::chrono::minutes(1);
    if (!alerts->save(settings).isEmpty()) std::_Exit(2);
    alert_facts facts;
    facts.server = "10.0.0.5";
    facts.service = "nginx";
    facts.outcome = "重启失败";
    alerts->send(alert_kind::failure, facts, ssh_password);
    auto* dialog = new alert_channels_dialog(settings, nullptr, nullptr);
    dialog->list->setCurrentRow(0);
    dialog->test_button->click();
    if (background_tasks_running(task_kind::alert_send) != 1 ||
        background_tasks_running(task_kind::test_send) != 1) {
        std::_Exit(2);
    }
    // Both requests reach the robot and wait for its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    delete dialog;
    delete alerts;

    std::atexit([] {
        if (background_tasks_running() > 0) std::_Exit(3);
    });
    if (!background_tasks_ended()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    std::exit(0);
}

TEST(ProcessEnd, EndsWithStatusZeroWithinItsWaitWhileAnAlertSendAndATestSendHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EXIT(end_while_sends_hang(), ::testing::ExitedWithCode(0), "");
    // The alert send was waited for, as it hung; then neither was: the test send would hang for
    // its 10 s, the alert send for a minute. The child's own start takes a second or two.
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, alert_send_exit_wait);
    EXPECT_LT(took, alert_send_exit_wait + std::chrono::seconds(6));
}

}  // namespace
}  // namespace vorn::test
