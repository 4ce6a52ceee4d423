// What the tray asks of a window: alerts muted until a time (kept in conf.ini at once), a check
// now, the guard resumed at start, and whether the typed password is also sudo's. The real
// window, offscreen, on the scripted server and test clock.

#include "support/window_probe.h"
#include "support/window_guard_fixture.h"

#include "engine/alert_mute.h"
#include "app/window/sudo_password_dialog.h"
#include "app/tray/guards_tray.h"
#include "guard/date_time.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

namespace vorn::test {
namespace {

class TrayWindow : public window_guard_fixture {
  protected:
    QString conf() const { return dir_.path() + QStringLiteral("/conf.ini"); }
    QByteArray read_conf() const {
        QFile f(conf());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void write_conf(const QByteArray& bytes) const {
        QFile f(conf());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QString log_text() const {
        QFile f(window_->guard().log_path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // A restart of the program: the window closes the normal way and a new one opens on the
    // same conf.ini, with the clock at `t`.
    void restart_at(date_time t) {
        EXPECT_TRUE(wait_for_worker());
        window_->close();
        window_.reset();
        server_->clock = t;
        window_ = std::make_unique<main_window>();
    }
    void script(bool succeed) {
        server_->restart_status = succeed ? 0 : 1;
        server_->retry_status = server_->restart_status;
    }
    void cycle_at(date_time t) {
        ASSERT_GE(t, state().next_check) << "the check is not due yet at that time";
        tick_at(t);
        ASSERT_TRUE(wait_for_worker());
    }
};

// Muted at 10:00 for one hour: the failure at 10:01 and the recovery at 10:30 stay quiet, and
// so does nothing else: the footer and the log go on. The failure at 11:05 goes out.
TEST_F(TrayWindow, MuteHoldsBackAlertsUntilItsTimeAndNoLonger) {
    start(2, "1");
    window_->guard().mute_until(mute_end(server_->clock, 1));
    EXPECT_TRUE(alert_mute{window_->guard().snapshot().mute_until}.held_back(at(10, 59, 59)));
    EXPECT_FALSE(alert_mute{window_->guard().snapshot().mute_until}.held_back(at(11, 0)));
    struct row {
        date_time when;
        bool succeed;
        std::size_t notes_after;
    };
    const row rows[] = {
        {at(10, 1), false, 0}, {at(10, 30), true, 0},  {at(10, 59), false, 0},
        {at(11, 5), true, 1},  {at(11, 30), false, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(format_date_time(r.when));
        script(r.succeed);
        cycle_at(r.when);
        EXPECT_TRUE(ui().outcome->text().startsWith(QString::fromStdString(format_clock(r.when))))
            << "the footer goes on while muted: " << ui().outcome->text().toStdString();
        EXPECT_EQ(desktop_.notes.size(), r.notes_after);
    }
    EXPECT_EQ(log_text().count(QStringLiteral("alert held back")), 3) << log_text().toStdString();
    EXPECT_TRUE(desktop_.notes.at(0).summary.contains(QStringLiteral("已重启")));
}

TEST_F(TrayWindow, LettingAlertsThroughAgainEndsTheMuteAtOnce) {
    start(2, "1");
    window_->guard().mute_until(mute_end(server_->clock, 8));
    window_->guard().mute_until(0);
    script(false);
    cycle_at(at(10, 1));
    EXPECT_EQ(desktop_.notes.size(), 1u);
    EXPECT_TRUE(read_conf().contains("mute_until=\n") || read_conf().contains("mute_until=\r\n"))
        << read_conf().toStdString();
}

// The mute is written the moment it is chosen, next to what the file held, whose bytes stay.
TEST_F(TrayWindow, MuteIsKeptInConfIniAtOnceAndAcrossARestart) {
    window_.reset();
    const QByteArray before =
        "; kept\r\n[other]\r\nx=1\r\n[confi]\r\nip=\" 10.0.0.5 \"\r\nport=22\r\nuser=root\r\n"
        "pwd=\r\ntime=007\r\n";
    write_conf(before);
    window_ = std::make_unique<main_window>();
    window_->guard().mute_until(mute_end(at(10, 0), 8));
    const QByteArray after = read_conf();
    // The writer lays the file out its own way (as at close), but every value, the comment and
    // the line ends are what they were.
    for (const char* kept : {"; kept\r\n", "[other]\r\nx=1\r\n", "ip=\" 10.0.0.5 \"\r\n",
                             "port=22\r\n", "user=root\r\n", "pwd=\r\n", "time=007\r\n"}) {
        EXPECT_TRUE(after.contains(kept)) << kept << " in\n" << after.toStdString();
    }
    EXPECT_TRUE(after.endsWith("time=007\r\nmute_until=2026-12-13 18:00:00\r\n"))
        << after.toStdString();

    restart_at(at(17, 59));
    EXPECT_TRUE(alert_mute{window_->guard().snapshot().mute_until}.held_back(server_->clock));
    EXPECT_EQ(window_->guard().snapshot().mute_until, at(18, 0));
    EXPECT_FALSE(alert_mute{window_->guard().snapshot().mute_until}.held_back(at(18, 0)));
}

// A mute end no menu choice reaches (a hand-edited file, a clock that was off) is cut to the
// longest choice from the start, said in the log and kept so in conf.ini; one within reach stays.
TEST_F(TrayWindow, AMuteFromTheFileReachesNoFurtherThanTheLongestChoice) {
    const struct {
        const char* stored;
        date_time until;
        bool cut;
    } rows[] = {
        {"9999-12-31 23:59:59", at(18, 0), true},
        {"2026-12-13 18:00:01", at(18, 0), true},
        {"2026-12-13 18:00:00", at(18, 0), false},
        {"2026-12-13 11:00:00", at(11, 0), false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        window_.reset();
        write_conf(QByteArray("[confi]\nip=h\nmute_until=") + r.stored + "\n");
        server_->clock = at(10, 0);
        window_ = std::make_unique<main_window>();
        EXPECT_EQ(window_->guard().snapshot().mute_until, r.until);
        EXPECT_EQ(
            log_text().contains(QStringLiteral("longer than the longest mute (8 hours); cut to "
                                               "2026-12-13 18:00:00")),
            r.cut)
            << log_text().toStdString();
        EXPECT_EQ(load_settings_file(conf()).choices.mute_until, r.until);
        QFile::remove(window_->guard().log_path());
    }
}

// What older or hand-edited files hold reads as no mute and no resume, never as a guess.
TEST_F(TrayWindow, GuardKeysReadFromTheFile) {
    struct row {
        const char* keys;
        date_time mute_until;
        bool resume;
        int service, minutes;
        bool password_for_sudo = false;
    };
    const row rows[] = {
        {"", 0, false, 0, 0},
        {"mute_until=2026-12-13 18:00:00\n", at(18, 0), false, 0, 0},
        {"mute_until=tomorrow\n", 0, false, 0, 0},
        {"mute_until=2024-02-30 10:00:00\n", 0, false, 0, 0},
        {"resume=1\narmed_service=2\narmed_time=15\n", 0, true, 2, 15},
        {"resume=yes\narmed_service=2\narmed_time=15\n", 0, false, 2, 15},
        {"resume=1\narmed_service=6\narmed_time=0\n", 0, true, 0, 0},
        {"resume=1\narmed_service=-1\narmed_time=1e3\n", 0, true, 0, 0},
        {"resume=1\narmed_service=5\narmed_time=99999999\n", 0, true, 5, 0},
        {"resume=\"1\"\narmed_service=\"3\"\narmed_time=\"5\"\n", 0, true, 3, 5},
        {"password_for_sudo=1\n", 0, false, 0, 0, true},
        {"password_for_sudo=\"1\"\n", 0, false, 0, 0, true},
        {"password_for_sudo=yes\n", 0, false, 0, 0, false},
        {"password_for_sudo=0\n", 0, false, 0, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.keys);
        write_conf(QByteArray("[confi]\nip=h\n") + r.keys);
        const loaded_settings loaded = load_settings_file(conf());
        EXPECT_EQ(loaded.choices.mute_until, r.mute_until);
        EXPECT_EQ(loaded.choices.resume, r.resume);
        EXPECT_EQ(loaded.choices.armed_service, r.service);
        EXPECT_EQ(loaded.choices.armed_minutes, r.minutes);
        EXPECT_EQ(loaded.choices.password_for_sudo, r.password_for_sudo);
    }
}

// After a key login the typed password stays here when sudo asks for one, until the operator says
// in sudo 密码 that it is also the sudo password; the choice is kept in conf.ini at once.
TEST_F(TrayWindow, SudoGetsThePasswordAfterAKeyLoginOnlyOnceTheOperatorSaysSo) {
    server_->accepted_by = ssh::login_method::public_key;
    server_->restart_status = 1;
    server_->restart_error = "sudo: a password is required\n";
    server_->retry_status = 0;
    start(2, "1");
    cycle_at(at(10, 1));
    EXPECT_TRUE(ui().outcome->text().endsWith(QStringLiteral("重启失败")))
        << ui().outcome->text().toStdString();
    EXPECT_TRUE(server_->inputs.empty());
    EXPECT_TRUE(log_text().contains(QStringLiteral("sudo 密码…"))) << log_text().toStdString();

    // From the outcome line's context menu, next to the alert channels; off, and 取消 keeps it so.
    const auto open_dialog = [this] {
        QAction* item = nullptr;
        for (QAction* a : ui().outcome->actions()) {
            if (a->text() == QStringLiteral("sudo 密码…")) item = a;
        }
        if (item == nullptr) return static_cast<sudo_password_dialog*>(nullptr);
        item->trigger();
        return window_->findChild<sudo_password_dialog*>();
    };
    sudo_password_dialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->also_sudo->isChecked());
    dialog->also_sudo->setChecked(true);
    dialog->cancel->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(window_->guard().snapshot().password_for_sudo);
    EXPECT_FALSE(read_conf().contains("password_for_sudo")) << read_conf().toStdString();

    dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->also_sudo->isChecked());
    dialog->also_sudo->setChecked(true);
    dialog->ok->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(read_conf().contains("password_for_sudo=1")) << read_conf().toStdString();

    cycle_at(at(10, 5));
    ASSERT_EQ(server_->inputs.size(), 1u);
    EXPECT_EQ(server_->inputs[0].bytes, "secret\n");
    EXPECT_TRUE(ui().outcome->text().endsWith(QStringLiteral("已重启")))
        << ui().outcome->text().toStdString();

    // The tray's item opens the same dialog, which shows the choice as kept.
    restart_at(at(10, 6));
    EXPECT_TRUE(window_->guard().snapshot().password_for_sudo);
    tray_guard_of(window_->guard(), *window_).sudo_password();
    dialog = window_->findChild<sudo_password_dialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->also_sudo->isChecked());
    dialog->also_sudo->setChecked(false);
    dialog->ok->click();
    EXPECT_TRUE(read_conf().contains("password_for_sudo=0")) << read_conf().toStdString();
}

TEST_F(TrayWindow, CheckNowRunsTheCycleTheCountdownWouldRun) {
    // Never armed: there is nothing to check.
    EXPECT_FALSE(window_->guard().snapshot().can_check_now());
    EXPECT_FALSE(window_->guard().check_now());
    EXPECT_TRUE(server_->calls().empty());

    start(2, "5");
    ASSERT_TRUE(window_->guard().snapshot().can_check_now());
    server_->clock = at(10, 2);
    ASSERT_TRUE(window_->guard().check_now());
    EXPECT_TRUE(state().busy);
    EXPECT_FALSE(countdown_timer(*window_).isActive());
    EXPECT_EQ(status(), QStringLiteral("正在查询Nginx状态..."));
    // While it runs a second one is refused.
    EXPECT_FALSE(window_->guard().snapshot().can_check_now());
    EXPECT_FALSE(window_->guard().check_now());
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(server_->restarts_run, 1);
    // Rescheduled from its end, counting again, as after any cycle.
    EXPECT_GE(server_->clock.load(), at(10, 2));
    EXPECT_LT(server_->clock.load(), at(10, 3));
    EXPECT_EQ(state().next_check, server_->clock.load() + 5 * 60);
    EXPECT_TRUE(countdown_timer(*window_).isActive());

    // Paused by choosing a postpone length: the check still runs, and counting starts again.
    ui().postpone_length->setCurrentIndex(0);
    window_->choose_postpone_length();
    ASSERT_FALSE(countdown_timer(*window_).isActive());
    ASSERT_TRUE(window_->guard().check_now());
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(server_->restarts_run, 2);
    EXPECT_TRUE(countdown_timer(*window_).isActive());
    EXPECT_TRUE(boxes_.empty());
}

// 打开日志 hands the log to the desktop; where the desktop cannot show it, or nothing was logged
// yet, a box says so and gives the full path to open it by hand. The double click on the outcome
// line does the same.
TEST_F(TrayWindow, OpenLogSaysWhyItCouldNotAndWhereTheFileIs) {
    const QString path = window_->guard().log_path();
    const QString full = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    ASSERT_TRUE(QFileInfo(path).isFile()) << "the start is logged";
    const struct {
        bool viewer_there;
        bool logged;
        QString box;  // empty: no box
    } rows[] = {
        {true, true, {}},
        {false, true, QStringLiteral("无法打开日志：没有可用的查看程序。日志文件在：") + full},
        {true, false, QStringLiteral("还没有日志：尚未记录任何内容。日志文件将写在：") + full},
        {false, false, QStringLiteral("还没有日志：尚未记录任何内容。日志文件将写在：") + full},
    };
    const std::function<void()> ways[] = {
        [this] { tray_guard_of(window_->guard(), *window_).open_log(); },
        [this] { QTest::mouseDClick(ui().outcome, Qt::LeftButton); },
    };
    for (const auto& open : ways) {
        for (const auto& r : rows) {
            SCOPED_TRACE(testing::Message()
                         << "viewer " << r.viewer_there << ", logged " << r.logged);
            boxes_.clear();
            desktop_.opened.clear();
            desktop_.viewer_there = r.viewer_there;
            if (!r.logged) {
                ASSERT_TRUE(QFile::remove(path));
            }
            open();
            // Joined into one text, so a failure prints it readably.
            const auto joined = [](const std::vector<QString>& texts) {
                return QStringList(texts.begin(), texts.end()).join(u'|').toStdString();
            };
            EXPECT_EQ(joined(desktop_.opened), r.logged ? path.toStdString() : std::string());
            EXPECT_EQ(joined(boxes_), r.box.toStdString());
            if (!r.logged) window_->guard().add_notice(QStringLiteral("logged again"));
            ASSERT_TRUE(QFileInfo(path).isFile());
        }
    }
}

class Resume : public TrayWindow {
  protected:
    // conf.ini as an earlier run left it, the password in clear so no keyring is needed.
    void write_earlier_run(const char* guard_choices) {
        write_conf(QByteArray("[confi]\nip=10.0.0.5\nport=22\nuser=root\npwd=secret\ntime=1\n") +
                   guard_choices);
    }
};

TEST_F(Resume, StartArmsAsIfStartWerePressedThen) {
    struct row {
        const char* keys;
        bool arms;
    };
    const row rows[] = {
        {"resume=1\narmed_service=3\narmed_time=5\n", true},
        // Off, or on without a Start recorded: idle, exactly as without the option.
        {"resume=0\narmed_service=3\narmed_time=5\n", false},
        {"resume=1\n", false},
        {"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.keys);
        window_.reset();
        write_earlier_run(r.keys);
        server_->clock = at(12, 0);
        window_ = std::make_unique<main_window>();
        window_->resume_guard();
        if (r.arms) {
            EXPECT_EQ(state().service_choice, 3);
            EXPECT_EQ(state().interval_minutes, 5);
            EXPECT_EQ(state().next_check, at(12, 5));
            EXPECT_TRUE(countdown_timer(*window_).isActive());
            EXPECT_TRUE(ui().services[2]->isChecked());
            EXPECT_EQ(status(), QStringLiteral("下一次检查：0天0时5分0秒"));
        } else {
            EXPECT_EQ(state().next_check, 0);
            EXPECT_FALSE(countdown_timer(*window_).isActive());
            EXPECT_EQ(status(), QStringLiteral("待运行"));
        }
        EXPECT_TRUE(boxes_.empty());
    }
}

TEST_F(Resume, IncompleteDetailsStayIdleWithoutABox) {
    window_.reset();
    write_conf(
        "[confi]\nip=\nport=22\nuser=root\npwd=secret\ntime=1\nresume=1\narmed_service=2\n"
        "armed_time=1\n");
    window_ = std::make_unique<main_window>();
    window_->resume_guard();
    EXPECT_EQ(state().next_check, 0);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(log_text().contains(QStringLiteral("guard not resumed")))
        << log_text().toStdString();
}

// The option keeps the last accepted Start, written at once; off forgets it.
TEST_F(Resume, TheOptionKeepsTheLastAcceptedStart) {
    window_.reset();
    write_earlier_run("");
    window_ = std::make_unique<main_window>();
    start(2, "1");
    window_->guard().set_resume(true);
    EXPECT_TRUE(read_conf().contains("resume=1\narmed_service=2\narmed_time=1\n"))
        << read_conf().toStdString();
    start(4, "30");
    EXPECT_TRUE(read_conf().contains("armed_service=4\narmed_time=30\n"))
        << read_conf().toStdString();
    // A refused Start records nothing.
    radio(1)->setChecked(true);
    ui().interval->setText("0");
    ui().start->click();
    EXPECT_TRUE(read_conf().contains("armed_service=1\n") == false) << read_conf().toStdString();

    restart_at(at(15, 0));
    window_->resume_guard();
    EXPECT_EQ(state().service_choice, 4);
    EXPECT_EQ(state().next_check, at(15, 30));

    window_->guard().set_resume(false);
    EXPECT_TRUE(read_conf().contains("resume=0\narmed_service=\narmed_time=\n"))
        << read_conf().toStdString();
    restart_at(at(16, 0));
    window_->resume_guard();
    EXPECT_EQ(state().next_check, 0);
}

}  // namespace
}  // namespace vorn::test
