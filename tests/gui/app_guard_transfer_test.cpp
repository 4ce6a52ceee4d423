// Every guard's settings to one file and back: nothing secret in the file, guards made or changed
// on import only as the operator agreed, and a file that cannot be taken whole changing nothing.

#include "app_guard_windows_fixture.h"
#include "app/window/guard_settings_transfer.h"
#include "engine/alert_settings.h"
#include "engine/guard_transfer.h"
#include "engine/settings.h"
#include "engine/watch_settings.h"
#include "support/memory_keyring.h"

namespace vorn::test {
namespace {

// The guards' files, a keyring in memory, and the operator's answers to the import's questions.
class GuardTransfer : public GuardWindows {
  protected:
    void SetUp() override {
        GuardWindows::SetUp();
        platform_seams seams = platform();
        seams.confirm = [this](QWidget*, const QString& text) {
            questions_ << text;
            return confirm_;
        };
        seams.ask_password = [this](QWidget*, const QString& text) -> std::optional<QString> {
            asked_ << text;
            return QStringLiteral("typed-%1").arg(asked_.size());
        };
        answers_.emplace(std::move(seams));
    }
    void TearDown() override {
        answers_.reset();
        GuardWindows::TearDown();
    }
    QStringList ini_files(const QString& dir) const {
        return QDir(dir).entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Name);
    }

    memory_keyring keyring_;
    scoped_keyring keyring_seam_{keyring_.seams()};
    std::optional<scoped_platform> answers_;
    bool confirm_ = true;
    QStringList questions_, asked_;
};

channel robot(const std::string& id, const std::string& url, const std::string& secret) {
    channel c;
    c.id = id;
    c.name = "运维群 " + id;
    c.config = dingtalk_robot{{url, secret}};
    return c;
}

TEST_F(GuardTransfer, ThreeGuardsGoOutWithoutAnySecretAndComeBackTheSame) {
    // The default guard: its password in the keyring and, from an earlier version, in clear too.
    ASSERT_TRUE(write_file(path(QStringLiteral("conf.ini")),
                           "[confi]\nip=10.0.0.1\nport=22\nuser=root\npwd=clear-legacy-pass\n"
                           "time=5\nresume=1\narmed_service=2\narmed_time=5\n"));
    keyring_.entries[path(QStringLiteral("conf.ini"))] = QStringLiteral("keyring-pass-conf");
    // One with checks.
    ASSERT_TRUE(write_file(path(QStringLiteral("web1.ini")),
                           "[confi]\nip=\" 10.0.0.5\"\nuser=ops\ntime=1\n"));
    watch_settings watch;
    watch.unit = "php-fpm.service";
    watch.grace_seconds = 45;
    check http;
    http.name = "health";
    http.kind = check_kind::http;
    http.url = "http://127.0.0.1/health";
    http.accepted_statuses = {{200, 204}};
    check port;
    port.name = "port";
    port.kind = check_kind::tcp_port;
    port.host = "127.0.0.1";
    port.port = 9000;
    check users;
    users.name = "users";
    users.kind = check_kind::http_here;
    users.url = "https://watcher:url-pass-7781@www.example.com/ok";
    watch.checks = {http, port, users};
    ASSERT_EQ(save_watch_settings(path(QStringLiteral("web1.ini")), watch), QString());
    // One with channels whose secrets are in the keyring.
    ASSERT_TRUE(write_file(path(QStringLiteral("db.ini")), "[confi]\nip=db.example\nuser=dba\n"));
    keyring_.entries[path(QStringLiteral("db.ini"))] = QStringLiteral("keyring-pass-db");
    alert_settings alerts;
    alerts.reminder_hours = 4;
    alerts.channels.push_back(
        robot("ops", "https://oapi.dingtalk.com/robot/send?access_token=5f1c0ffee5ecret0token0abc",
              "SECsigning0secret0value0123"));
    channel hook;
    hook.id = "hook";
    hook.name = "webhook";
    hook.config = generic_webhook{"application/json",
                                  "{\"t\": \"{summary}\"}",
                                  {"https://hooks.example/T0K3N-in-path-99887766/notify"}};
    alerts.channels.push_back(hook);
    channel mail;
    mail.id = "mail";
    mail.name = "值班邮箱";
    mail.config = email_account{"smtps://smtp.example:465",
                                "alerts@example",
                                "alerts@example",
                                {"oncall@example"},
                                {"mail-pass-0451"}};
    alerts.channels.push_back(mail);
    ASSERT_EQ(save_alert_settings(path(QStringLiteral("db.ini")), {}, alerts).problem, QString());

    guard_windows guards;
    // An open window's typed field counts, before it is saved.
    main_window* web = guards.open_or_raise(path(QStringLiteral("web1.ini")));
    ASSERT_NE(web, nullptr);
    web->roles().user->setText(QStringLiteral("deploy"));

    const QString out = path(QStringLiteral("export/all.txt"));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("export"))));
    const QString said = export_guards_to(guards, out);
    EXPECT_TRUE(said.contains(QStringLiteral("3 个守护"))) << said.toStdString();
    const QByteArray text = file_bytes(out);
    for (const char* secret :
         {"clear-legacy-pass", "keyring-pass-conf", "keyring-pass-db", "5f1c0ffee5ecret0token0abc",
          "access_token", "SECsigning0secret0value0123", "T0K3N-in-path-99887766", "hooks.example",
          "mail-pass-0451", "url-pass-7781", "pwd"}) {
        EXPECT_FALSE(text.contains(secret)) << secret << " is in:\n" << text.toStdString();
    }
    // One section per guard, by name.
    EXPECT_LT(text.indexOf("\n[conf]\n"), text.indexOf("\n[db]\n"));
    EXPECT_LT(text.indexOf("\n[db]\n"), text.indexOf("\n[web1]\n"));
    EXPECT_TRUE(text.contains("\nuser=deploy\n")) << text.toStdString();
    // What is not secret is there, checks and channels included.
    for (const char* kept :
         {"ip=\" 10.0.0.5\"\n", "watch.unit=php-fpm.service\n", "watch.grace_seconds=45\n",
          "check.health.url=http://127.0.0.1/health\n", "check.port.port=9000\n",
          "check.users.url=https://watcher@www.example.com/ok\n", "alerts.reminder_hours=4\n",
          "alerts.channels=ops,hook,mail\n", "alert.ops.kind=dingtalk\n",
          "alert.mail.server=smtps://smtp.example:465\n", "alert.mail.to=oncall@example\n"}) {
        EXPECT_TRUE(text.contains(kept)) << kept << " is not in:\n" << text.toStdString();
    }
    // Written again unchanged, the file is the same: it diffs cleanly in version control.
    ASSERT_FALSE(export_guards_to(guards, path(QStringLiteral("export/again.txt"))).isEmpty());
    EXPECT_EQ(file_bytes(path(QStringLiteral("export/again.txt"))), text);

    // Into an empty settings place: all three are made, and are what they were.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    scoped_program_directory there(elsewhere.path());
    guard_windows fresh;
    const QString imported = import_guards_from(fresh, out, nullptr);
    EXPECT_TRUE(imported.contains(QStringLiteral("新建 conf、db、web1"))) << imported.toStdString();
    EXPECT_TRUE(questions_.isEmpty()) << "nothing there was changed, so nothing to confirm";
    EXPECT_EQ(ini_files(elsewhere.path()),
              (QStringList{QStringLiteral("conf.ini"), QStringLiteral("db.ini"),
                           QStringLiteral("web1.ini")}));
    for (const char* name : {"conf", "db", "web1"}) {
        SCOPED_TRACE(name);
        const QString original = path(QString::fromLatin1(name) + QStringLiteral(".ini"));
        const QString copy = elsewhere.path() + u'/' + QString::fromLatin1(name) + ".ini";
        std::optional<settings_fields> typed;
        if (std::string(name) == "web1") typed = web->guard().snapshot().fields;
        EXPECT_EQ(setup_changes(setup_of(original, name, typed, nullptr),
                                setup_of(copy, name, std::nullopt, nullptr)),
                  QStringList());
        EXPECT_FALSE(file_bytes(copy).contains("pwd=clear"));
    }
    // The channels came with their settings, not their secrets; the operator is told to fill
    // those in, and each new guard's password was asked for and went to the keyring.
    const alert_settings_read copied =
        load_alert_settings(elsewhere.path() + QStringLiteral("/db.ini"));
    ASSERT_EQ(copied.settings.channels.size(), 3u);
    EXPECT_EQ(copied.settings.reminder_hours, 4);
    EXPECT_EQ(copied.settings.channels[2].name, "值班邮箱");
    EXPECT_TRUE(imported.contains(QStringLiteral("告警通道「值班邮箱」还没有地址和密钥")))
        << imported.toStdString();
    EXPECT_EQ(asked_.size(), 3);
    EXPECT_TRUE(asked_.join(u'\n').contains(QStringLiteral("dba@db.example")));
    EXPECT_EQ(keyring_.entries[elsewhere.path() + QStringLiteral("/db.ini")],
              QStringLiteral("typed-2"));
    // The new guards are open.
    EXPECT_EQ(fresh.windows().size(), 3);
    EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(u'\n').toStdString();
    fresh.close_all();
    guards.close_all();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(GuardTransfer, AGuardThatIsThereChangesOnlyOnceTheOperatorConfirms) {
    ASSERT_TRUE(
        write_file(path(QStringLiteral("web1.ini")), "[confi]\nip=10.0.0.5\nuser=root\ntime=5\n"));
    keyring_.entries[path(QStringLiteral("web1.ini"))] = QStringLiteral("kept-pass");
    const QString file = path(QStringLiteral("import.txt"));
    ASSERT_TRUE(write_file(file,
                           "# edited by hand\n[web1]\nip=10.0.0.5\nuser=ops\ntime=5\n\n"
                           "[fresh]\nip=10.0.0.9\nuser=ops\n"));
    guard_windows guards;
    main_window* open = guards.open_or_raise(path(QStringLiteral("web1.ini")));
    ASSERT_NE(open, nullptr);

    // Cancelled: nothing changes, nothing is made.
    confirm_ = false;
    const QString cancelled = import_guards_from(guards, file, nullptr);
    ASSERT_EQ(questions_.size(), 1);
    EXPECT_TRUE(questions_[0].contains(QStringLiteral("user：root → ops")))
        << questions_[0].toStdString();
    EXPECT_TRUE(questions_[0].contains(QStringLiteral("新建守护：fresh")));
    EXPECT_TRUE(cancelled.contains(QStringLiteral("已取消"))) << cancelled.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("fresh.ini"))));
    EXPECT_EQ(guards.windows(), QList<main_window*>{open});
    EXPECT_EQ(open->roles().user->text(), QStringLiteral("root"));

    // Confirmed: the open guard is closed, changed and opened again with what was imported.
    confirm_ = true;
    QSignalSpy last(&guards, &guard_windows::last_window_closed);
    const QString done = import_guards_from(guards, file, nullptr);
    EXPECT_TRUE(done.contains(QStringLiteral("新建 fresh；更改 web1"))) << done.toStdString();
    EXPECT_EQ(last.count(), 0) << "closing the one window for the change ended the program";
    ASSERT_EQ(guards.windows().size(), 2);
    main_window* web = nullptr;
    for (main_window* w : guards.windows()) {
        if (same_settings_file(w->guard().snapshot().settings_file,
                               path(QStringLiteral("web1.ini"))))
            web = w;
    }
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->roles().user->text(), QStringLiteral("ops"));
    EXPECT_TRUE(file_bytes(path(QStringLiteral("web1.ini"))).contains("user=ops"));
    // Its password stays the keyring's; only the new guard's was asked for.
    EXPECT_EQ(keyring_.entries[path(QStringLiteral("web1.ini"))], QStringLiteral("kept-pass"));
    ASSERT_EQ(asked_.size(), 1);
    EXPECT_TRUE(asked_[0].contains(QStringLiteral("fresh"))) << asked_[0].toStdString();

    // The same file again: nothing to change, nothing asked.
    questions_.clear();
    const QString again = import_guards_from(guards, file, nullptr);
    EXPECT_TRUE(questions_.isEmpty());
    EXPECT_TRUE(again.contains(QStringLiteral("没有变化 web1、fresh"))) << again.toStdString();
    guards.close_all();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(GuardTransfer, TheMenuEntriesAskForTheFileAndSayWhatCameOfIt) {
    ASSERT_TRUE(write_file(path(QStringLiteral("web1.ini")), "[confi]\nip=10.0.0.5\n"));
    struct asked {
        QString title;
        bool save;
        QString filter;
    };
    std::vector<asked> files;
    QString chosen = path(QStringLiteral("guards.txt"));
    std::vector<QString> boxes;
    platform_seams seams = platform();
    seams.choose_file = [&](QWidget*, const QString& title, bool save, const QString&,
                            const QString& filter) {
        files.push_back({title, save, filter});
        return chosen;
    };
    seams.message_box = [&boxes](QWidget*, const QString& text) { boxes.push_back(text); };
    scoped_platform chooser(std::move(seams));
    guard_windows guards;

    export_guard_settings(guards, nullptr);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].title, QStringLiteral("导出守护设置"));
    EXPECT_TRUE(files[0].save);
    EXPECT_TRUE(files[0].filter.contains(QStringLiteral("*.ini *.txt")));
    EXPECT_TRUE(file_bytes(chosen).contains("\n[web1]\n")) << file_bytes(chosen).toStdString();
    ASSERT_EQ(boxes.size(), 1u);

    import_guard_settings(guards, nullptr);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].title, QStringLiteral("导入守护设置"));
    EXPECT_FALSE(files[1].save);
    EXPECT_EQ(files[1].filter, files[0].filter);
    EXPECT_EQ(boxes.size(), 2u);

    // Cancelled: nothing written, nothing said.
    chosen.clear();
    export_guard_settings(guards, nullptr);
    import_guard_settings(guards, nullptr);
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(GuardTransfer, AFileThatCannotBeTakenWholeChangesNothingAndSaysWhy) {
    ASSERT_TRUE(write_file(path(QStringLiteral("web1.ini")), "[confi]\nip=10.0.0.5\n"));
    const QByteArray before = file_bytes(path(QStringLiteral("web1.ini")));
    const struct {
        const char* what;
        QByteArray file;
        QString said;
    } rows[] = {
        {"a name that leaves the settings place", "[ok]\nip=1\n[../../etc/evil]\nip=2\n",
         QStringLiteral("第 3 行")},
        {"a path as a name", "[a/b]\n", QStringLiteral("不是可用的守护名称")},
        {"a key before any guard", "ip=10.0.0.1\n[a]\n", QStringLiteral("第 1 行")},
        {"a line that is no key", "[a]\nip 10.0.0.1\n", QStringLiteral("第 2 行")},
        {"a password", "[a]\nip=1\npwd=hunter2\n", QStringLiteral("pwd 是密码或密钥")},
        {"a channel's address",
         "[a]\nalerts.channels=x\nalert.x.kind=wecom\nalert.x.url=https://q.example/k?key=1\n",
         QStringLiteral("alert.x.url 是密码或密钥")},
        {"an unknown key", "[a]\ncolour=blue\n", QStringLiteral("不认识的设置 colour")},
        {"a guard twice", "[a]\n[b]\n[a]\n", QStringLiteral("第 3 行")},
        {"a refused check", "[a]\ncheck.x.kind=tcp_port\ncheck.x.port=99999\n",
         QStringLiteral("守护内容不能导入")},
        {"a listed channel without settings", "[a]\nalerts.channels=ops\n",
         QStringLiteral("没有它的设置")},
        {"a yes for a 0/1", "[a]\nresume=yes\n", QStringLiteral("resume")},
        {"no guard at all", "# nothing\n", QStringLiteral("没有任何守护")},
    };
    guard_windows guards;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const QString file = path(QStringLiteral("import.txt"));
        ASSERT_TRUE(write_file(file, r.file));
        const QString said = import_guards_from(guards, file, nullptr);
        EXPECT_TRUE(said.contains(r.said)) << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("没有新建或更改任何守护"))) << said.toStdString();
        EXPECT_EQ(ini_files(dir_.path()), QStringList{QStringLiteral("web1.ini")});
        EXPECT_EQ(file_bytes(path(QStringLiteral("web1.ini"))), before);
        EXPECT_TRUE(guards.windows().isEmpty());
    }
    EXPECT_TRUE(questions_.isEmpty());
    EXPECT_TRUE(asked_.isEmpty());
}

}  // namespace
}  // namespace vorn::test
