// Several guards in one process: the window per settings file, its log and title, where a new
// window goes, 新建守护… and closing them all.

#include "app_guard_windows_fixture.h"
#include "support/temp_dir.h"

#include <QComboBox>
#include <QElapsedTimer>

namespace vorn::test {
namespace {

TEST(SettingsFileNames, LogLiesBesideItsSettingsFileUnderANameOfItsOwn) {
    const struct {
        const char* settings;
        const char* log;
    } rows[] = {
        {"/g/conf.ini", "/g/vorn-guard.log"},  // the default file keeps the log it always had
        {"/g/web.ini", "/g/web.log"},
        {"/g/db.prod.ini", "/g/db.prod.log"},
        {"/g/plain", "/g/plain.ini.log"},      // plain.log is plain.ini's
        {"/g/db.conf", "/g/db.conf.ini.log"},  // db.conf.log is db.conf.ini's
        {"/g/db.conf.ini", "/g/db.conf.log"},
        {"/g/x.ini.ini", "/g/x.ini.ini.ini.log"},        // x.ini.log is x.ini's
        {"/g/.ini", "/g/.ini.log"},                      // no name before the suffix
        {"/g/web.log", "/g/web.log.ini.log"},            // never the settings file itself
        {"/g/vorn-guard.ini", "/g/vorn-guard.ini.log"},  // never conf.ini's log
        {"/g/vorn-guard", "/g/conf.ini.log"},
        {"/g/conf", "/g/conf.log"},
        {"/g/sub/../web.ini", "/g/web.log"},
        {"", ""},  // no place for settings, no log
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.settings);
        EXPECT_EQ(log_path_for(QString::fromUtf8(r.settings)), QString::fromUtf8(r.log));
    }
    // The alert queue follows the same rule.
    const struct {
        const char* settings;
        const char* queue;
    } queues[] = {
        {"/g/conf.ini", "/g/vorn-guard-alerts.queue"},
        {"/g/web.ini", "/g/web-alerts.queue"},
        {"/g/vorn-guard.ini", "/g/vorn-guard.ini-alerts.queue"},
        {"/g/db.conf", "/g/db.conf.ini-alerts.queue"},
        {"", ""},
    };
    for (const auto& q : queues) {
        SCOPED_TRACE(q.settings);
        EXPECT_EQ(queue_path_for(QString::fromUtf8(q.settings)), QString::fromUtf8(q.queue));
    }
}

TEST_F(GuardWindows, ANoticeFromOutsideJoinsTheSettingsNoticesInTheFooter) {
    // A value too long to show gives the settings' own notice.
    ASSERT_TRUE(write_file(path(QStringLiteral("n.ini")),
                           "[confi]\nip=" + QByteArray(longest_shown_value + 1, 'x') + '\n'));
    guard_windows guards;
    main_window* w = guards.open_or_raise(path(QStringLiteral("n.ini")));
    ASSERT_NE(w, nullptr);
    const QString before = w->roles().version->toolTip();
    ASSERT_FALSE(before.isEmpty()) << "no settings notice to keep, so this tests less";
    w->guard().add_notice(QStringLiteral("无法共用一个进程"));
    EXPECT_EQ(w->roles().version->toolTip(), before + QStringLiteral("\n无法共用一个进程"));
    EXPECT_TRUE(file_bytes(w->guard().log_path()).contains("无法共用"));
}

// Every name made of a few tricky pieces, as the settings files of guards in one directory: no
// two share a log, an older log, a queue or a queue's temporary file, and none of those is
// another guard's settings file. A settings name that ends like a log or a queue is refused, so
// it never is a guard's.
TEST(SettingsFileNames, NoTwoSettingsFilesShareAFileBesideThem) {
    const QStringList pieces{
        QStringLiteral("db"),   QStringLiteral("conf"),    QStringLiteral("vorn-guard"),
        QStringLiteral(".ini"), QStringLiteral(".conf"),   QStringLiteral(".log"),
        QStringLiteral(".1"),   QStringLiteral("-alerts"), QStringLiteral(".queue"),
        QStringLiteral(".tmp"), QStringLiteral(".")};
    QStringList names;
    QStringList shorter{QString()};
    for (int length = 1; length <= 4; ++length) {
        QStringList longer;
        for (const QString& name : shorter) {
            for (const QString& piece : pieces) longer << name + piece;
        }
        names << longer;
        shorter = longer;
    }
    names.removeDuplicates();
    std::map<QString, QString> owner;  // a file beside the settings -> which settings file uses it
    std::size_t guards = 0;
    std::size_t refused = 0;
    for (const QString& name : names) {
        if (name.isEmpty() || name == u'.') continue;
        const QString file = QStringLiteral("/g/") + name;
        if (!settings_name_refusal(file).isEmpty()) {
            ++refused;
            continue;
        }
        ++guards;
        const QString log = log_path_for(file);
        const QString queue = queue_path_for(file);
        for (const QString& used :
             {file, log, log + QStringLiteral(".1"), queue, queue + QStringLiteral(".tmp")}) {
            const auto [at, fresh] = owner.emplace(used, file);
            EXPECT_TRUE(fresh) << used.toStdString() << " is used by both "
                               << at->second.toStdString() << " and " << file.toStdString();
        }
    }
    // The set is what it claims: many guards, and the refusal is not what makes it pass.
    EXPECT_GT(guards, 10000u);
    EXPECT_GT(refused, 100u);
}

TEST_F(GuardWindows, OneFileHoweverItIsSpelt) {
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("real")));
    ASSERT_TRUE(write_file(path(QStringLiteral("real/a.ini")), "[confi]\n"));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("via"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real/a.ini")), path(QStringLiteral("b.ini"))));
    const struct {
        const char* one;
        const char* other;
        bool same;
    } rows[] = {
        {"real/a.ini", "via/a.ini", true},  // through a linked directory
        {"real/a.ini", "b.ini", true},      // a link to the file
        {"real/a.ini", "real/../real/./a.ini", true},
        {"real/new.ini", "via/new.ini", true},        // not made yet: its directory resolved
        {"gone/new.ini", "gone/x/../new.ini", true},  // no directory either: the clean path
        {"real/a.ini", "real/new.ini", false},
        {"real/new.ini", "real/New.ini", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.one) + " / " + r.other);
        EXPECT_EQ(
            same_settings_file(path(QString::fromUtf8(r.one)), path(QString::fromUtf8(r.other))),
            r.same);
    }
}

TEST_F(GuardWindows, TitleNamesTheGuardAndItsServerOnlyOffTheDefaultFile) {
    ASSERT_TRUE(write_file(path(QStringLiteral("conf.ini")), "[confi]\nip=10.0.0.1\n"));
    ASSERT_TRUE(write_file(path(QStringLiteral("web.ini")), "[confi]\nip=192.0.2.7\n"));
    {
        main_window plain;
        EXPECT_EQ(plain.windowTitle(), form_title);
        // The default file named another way is still the default file.
        main_window same(dir_.path() + QStringLiteral("/./conf.ini"));
        EXPECT_EQ(same.windowTitle(), form_title);
        same.roles().host->setText(QStringLiteral("10.9.9.9"));
        EXPECT_EQ(same.windowTitle(), form_title);
    }
    main_window web(path(QStringLiteral("web.ini")));
    EXPECT_EQ(web.windowTitle(), form_title + QStringLiteral(" - web (192.0.2.7)"));
    // It follows the address as it is typed; the name stays, so guards on one host differ.
    web.roles().host->setText(QStringLiteral("db.example"));
    EXPECT_EQ(web.windowTitle(), form_title + QStringLiteral(" - web (db.example)"));
    web.roles().host->clear();
    EXPECT_EQ(web.windowTitle(), form_title + QStringLiteral(" - web"));
    // A typed control character is shown, not obeyed.
    web.roles().host->setText(QStringLiteral("a\u202Eb"));
    EXPECT_EQ(web.windowTitle(), form_title + QStringLiteral(" - web (a\\u202Eb)"));
}

// Two guards on one host: the window titles, the tray's submenu titles and its tool tip each say
// which guard is which.
TEST_F(GuardWindows, TwoGuardsOnOneHostAreToldApartEverywhere) {
    ASSERT_TRUE(write_file(path(QStringLiteral("conf.ini")), "[confi]\nip=127.0.0.1\n"));
    ASSERT_TRUE(write_file(path(QStringLiteral("web1.ini")), "[confi]\nip=127.0.0.1\n"));
    guard_windows guards;
    main_window* plain = guards.open_or_raise(QString());
    main_window* web1 = guards.open_or_raise(path(QStringLiteral("web1.ini")));
    ASSERT_TRUE(plain && web1);
    EXPECT_EQ(plain->windowTitle(), form_title);
    EXPECT_EQ(web1->windowTitle(), form_title + QStringLiteral(" - web1 (127.0.0.1)"));

    const date_time now = 1'700'000'000;
    const guard_view a = view_of(plain->guard().snapshot(), now, false);
    const guard_view b = view_of(web1->guard().snapshot(), now, false);
    EXPECT_EQ(tray_guard_title(a), QStringLiteral("127.0.0.1 — 未开始"));
    EXPECT_EQ(tray_guard_title(b), QStringLiteral("web1 · 127.0.0.1 — 未开始"));
    const QStringList tip = tray_tool_tip({a, b}, false).split(QStringLiteral("\n\n"));
    ASSERT_EQ(tip.size(), 2);
    EXPECT_TRUE(tip[0].startsWith(QStringLiteral("127.0.0.1 · "))) << tip[0].toStdString();
    EXPECT_TRUE(tip[1].startsWith(QStringLiteral("web1 · 127.0.0.1 · "))) << tip[1].toStdString();
    guards.close_all();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A settings file's name can hold any byte but '/' and NUL: in the title it is shown on one line.
TEST(GuardWindowTitle, ControlCharactersInANameAreShownNotObeyed) {
    const struct {
        const char* address;
        const char* file;
        const char* shown;  // after "<form title> - "
    } rows[] = {
        {"", "/g/web.ini", "web"},
        {"", "/g/a\nb.ini", "a\\x0Ab"},
        {"", "/g/tab\there.ini", "tab\\x09here"},
        {"", "/g/\x1B[31mred.ini", "\\x1B[31mred"},
        {"", "/g/x\u202Egnp.ini", "x\\u202Egnp"},
        {"", "/g/a&b.ini", "a&b"},  // a title takes no shortcut
        {"db\r1", "/g/web.ini", "web (db\\x0D1)"},
        {"10.0.0.5", "/g/a\nb.ini", "a\\x0Ab (10.0.0.5)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        EXPECT_EQ(guard_window_title(form_title, false, QString::fromUtf8(r.address),
                                     QString::fromUtf8(r.file))
                      .toStdString(),
                  (form_title + QStringLiteral(" - ") + QString::fromUtf8(r.shown)).toStdString());
    }
    // The default file's window keeps the form's title whatever its name.
    EXPECT_EQ(guard_window_title(form_title, true, QString(), QStringLiteral("/g/a\nb.ini")),
              form_title);
}

TEST_F(GuardWindows, OneWindowPerFileEachWithItsOwnLog) {
    guard_windows guards;
    QSignalSpy opened(&guards, &guard_windows::window_opened);
    QSignalSpy closed(&guards, &guard_windows::window_closed);
    const QString a = path(QStringLiteral("a.ini"));
    const QString b = path(QStringLiteral("b.ini"));
    main_window* first = guards.open_or_raise(a);
    ASSERT_NE(first, nullptr);
    first->showMinimized();
    EXPECT_EQ(guards.open_or_raise(dir_.path() + QStringLiteral("/x/../a.ini")), first);
    EXPECT_FALSE(first->isMinimized()) << "the window asked for again is not shown";
    main_window* second = guards.open_or_raise(b);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(guards.windows(), (QList<main_window*>{first, second}));
    EXPECT_EQ(opened.size(), 2);
    // A further window steps aside from the centred place rather than covering the first.
    EXPECT_FALSE(second->frameGeometry().intersects(first->frameGeometry()));
    // Without a path: this copy's own conf.ini.
    main_window* plain = guards.open_or_raise(QString());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->guard().snapshot().settings_file, path(QStringLiteral("conf.ini")));
    EXPECT_EQ(guards.open_or_raise(path(QStringLiteral("conf.ini"))), plain);

    first->roles().host->setText(QStringLiteral("10.0.0.1"));
    second->roles().host->setText(QStringLiteral("10.0.0.2"));
    EXPECT_TRUE(first->close());
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(guards.windows(), (QList<main_window*>{second, plain}));
    EXPECT_TRUE(second->close());
    EXPECT_TRUE(plain->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guards.windows().isEmpty());
    EXPECT_EQ(closed.size(), 3);

    EXPECT_TRUE(file_bytes(a).contains("\nip=10.0.0.1\n"));
    EXPECT_TRUE(file_bytes(b).contains("\nip=10.0.0.2\n"));
    EXPECT_EQ(starts_logged(path(QStringLiteral("a.log")), a), 1);
    EXPECT_EQ(starts_logged(path(QStringLiteral("b.log")), b), 1);
    EXPECT_EQ(starts_logged(path(QStringLiteral("a.log")), b), 0);
    EXPECT_EQ(
        starts_logged(path(QStringLiteral("vorn-guard.log")), path(QStringLiteral("conf.ini"))), 1);
    // Once all are gone, nothing opens again for a request that comes too late.
    guards.close_all();
    EXPECT_EQ(guards.open_or_raise(a), nullptr);
}

// A later start names the file of a window hidden to the tray; then the tray goes. The tray is
// played through the window's own seams, as put_in_tray wires them to the tray's presence.
TEST_F(GuardWindows, AHandedOverWindowHiddenToTheTrayStaysShownWhenTheTrayGoes) {
    guard_windows guards;
    main_window* w = guards.open_or_raise(path(QStringLiteral("a.ini")));
    ASSERT_NE(w, nullptr);
    bool tray_there = true;
    w->set_hide_when_minimised([&tray_there] { return tray_there; });
    w->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([w] { return w->hidden_to_tray() && !w->isVisible(); }, 2000));

    ASSERT_EQ(guards.open_or_raise(path(QStringLiteral("a.ini"))), w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->hidden_to_tray());

    tray_there = false;
    w->give_back_from_tray();
    QTest::qWait(100);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isMinimized()) << "the tray's going minimised a window that was shown";
}

TEST_F(GuardWindows, TheLastWindowClosedEndsTheLoopAndCloseAllClosesEach) {
    guard_windows guards;
    // As the program does.
    QObject::connect(&guards, &guard_windows::last_window_closed, qApp, &QCoreApplication::quit);
    QSignalSpy last(&guards, &guard_windows::last_window_closed);
    main_window* a = guards.open_or_raise(path(QStringLiteral("a.ini")));
    main_window* b = guards.open_or_raise(path(QStringLiteral("b.ini")));
    ASSERT_TRUE(a && b);
    a->roles().user->setText(QStringLiteral("ua"));
    b->roles().user->setText(QStringLiteral("ub"));
    b->hide();  // a guard hidden to the tray still counts, and still saves
    // Once the first close is through (however long saving takes), the rest close together; had
    // the first close ended the loop, nothing would close the second window and save it.
    QTimer poll;
    QElapsedTimer waited;
    QObject::connect(&poll, &QTimer::timeout, &guards, [&] {
        if (guards.windows().size() != 1 && waited.elapsed() < 10000) return;
        poll.stop();
        EXPECT_EQ(guards.windows().size(), 1) << "the first close did not close its window";
        guards.close_all();
    });
    QTimer::singleShot(0, a, [a, &poll, &waited] {
        a->close();
        waited.start();
        poll.start(10);
    });
    QTimer::singleShot(20000, qApp, [] { QApplication::exit(1); });
    ASSERT_EQ(QApplication::exec(), 0) << "closing the last window did not end the loop";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guards.windows().isEmpty());
    EXPECT_EQ(last.size(), 1);
    EXPECT_TRUE(file_bytes(path(QStringLiteral("a.ini"))).contains("\nuser=ua\n"));
    EXPECT_TRUE(file_bytes(path(QStringLiteral("b.ini"))).contains("\nuser=ub\n"));
}

// Typed key by key as an operator does: what goes, what stays and what the line under the field
// says.
TEST(GuardNameDialog, ARefusedCharacterIsExplainedNotSilentlyDropped) {
    const struct {
        QString typed;
        QString kept;
        QString said;  // in the line under the field, besides the rule; empty: the rule alone
        bool ok;
    } rows[] = {
        {QStringLiteral("web1"), QStringLiteral("web1"), QString(), true},
        {QStringLiteral("网站_2-b"), QStringLiteral("网站_2-b"), QString(), true},
        {QStringLiteral("a:b"), QStringLiteral("ab"), QStringLiteral("“:”"), true},
        {QStringLiteral("a.ini"), QStringLiteral("aini"), QStringLiteral("“.”"), true},
        {QStringLiteral("-x"), QStringLiteral("x"), QStringLiteral("不能以 - 开头"), true},
        {QStringLiteral("."), QString(), QStringLiteral("“.”"), false},
        {QString(65, u'a'), QString(64, u'a'), QStringLiteral("至多64个字符"), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.typed.toStdString());
        guard_name_dialog dialog;
        type_keys(dialog.field(), r.typed);
        EXPECT_EQ(dialog.name(), r.kept);
        const QString hint = dialog.hint()->text();
        if (r.said.isEmpty()) {
            EXPECT_EQ(hint, guard_name_rule());
        } else {
            EXPECT_TRUE(hint.contains(r.said)) << hint.toStdString();
            EXPECT_TRUE(hint.endsWith(guard_name_rule())) << hint.toStdString();
        }
        auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        EXPECT_EQ(ok->isEnabled(), r.ok);
    }
}

TEST(WindowPlacement, ANewWindowTakesTheFreePlaceNearestToTheCentre) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(472, 244);
    const QPoint centre(724, 418);
    const QRect middle(centre, size);
    const struct {
        const char* what;
        QList<QRect> others;
        std::optional<int> distance;  // from the centre; none: no free place, the caller cascades
    } rows[] = {
        {"nothing open", {}, 0},
        {"one in the middle: just below or above it", {middle}, 244 + 8},
        {"the middle column taken",
         {middle, middle.translated(0, 252), middle.translated(0, -252)},
         472 + 8},
        {"the screen covered", {screen}, std::nullopt},
        {"no room beside a window near the edge", {QRect(0, 0, 1900, 1060)}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::optional<QPoint> at = place_clear_of(screen, size, r.others, centre);
        ASSERT_EQ(at.has_value(), r.distance.has_value());
        if (!at) continue;
        const QRect placed(*at, size);
        EXPECT_TRUE(screen.contains(placed));
        for (const QRect& o : r.others) EXPECT_FALSE(placed.intersects(o)) << o.x() << ',' << o.y();
        const QPoint d = *at - centre;
        EXPECT_EQ(std::max(std::abs(d.x()), std::abs(d.y())), *r.distance);
    }
}

// Run by its own ctest entry on an offscreen screen of 1920x1080.
class WideScreen : public GuardWindows {};

TEST_F(WideScreen, NewWindowsCoverNoneOfTheOpenOnes) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    if (screen->availableGeometry().size() != QSize(1920, 1080)) {
        GTEST_SKIP() << "SKIPPED: needs a 1920x1080 screen; the app_tests_wide_screen entry "
                        "gives one";
    }
    guard_windows guards;
    QList<main_window*> open;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        main_window* w = guards.open_or_raise(path(QString::fromLatin1(name) + ".ini"));
        ASSERT_NE(w, nullptr);
        open << w;
    }
    for (qsizetype i = 0; i < open.size(); ++i) {
        const QRect one = open[i]->frameGeometry();
        EXPECT_TRUE(screen->availableGeometry().contains(one)) << i;
        for (qsizetype j = 0; j < i; ++j) {
            EXPECT_FALSE(one.intersects(open[j]->frameGeometry())) << i << " covers " << j;
        }
    }
    guards.close_all();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(GuardNames, LettersDigitsDashAndUnderscore) {
    const struct {
        const char* name;
        bool valid;
    } rows[] = {
        {"web1", true},   {"db_prod-2", true}, {"网站", true}, {"_x", true},  {"", false},
        {"-x", false},    {"a b", false},      {"a/b", false}, {"..", false}, {".hidden", false},
        {"a.ini", false}, {"a\\b", false},     {"x\n", false}, {"é", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(valid_guard_name(QString::fromUtf8(r.name)), r.valid);
    }
    EXPECT_TRUE(valid_guard_name(QString(64, u'a')));
    EXPECT_FALSE(valid_guard_name(QString(65, u'a')));
    EXPECT_EQ(
        new_guard_file(QStringLiteral("/h/.config/vorn-guard/conf.ini"), QStringLiteral("web")),
        std::optional<QString>(QStringLiteral("/h/.config/vorn-guard/web.ini")));
    EXPECT_EQ(new_guard_file(QString(), QStringLiteral("web")), std::nullopt);
    EXPECT_EQ(new_guard_file(QStringLiteral("/h/conf.ini"), QStringLiteral("../web")),
              std::nullopt);
}

TEST_F(GuardWindows, NewGuardAsksForANameAndOpensItsFileBesideConfIni) {
    guard_windows guards;
    // The dialog is answered as an operator would: typing keys, then OK. What a name cannot hold
    // is taken out, and the line under the field says which character went and why.
    QString rule_before, rule_after;
    bool typed = false;
    const auto answer = [&] {
        auto* dialog = dynamic_cast<guard_name_dialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return false;
        rule_before = dialog->hint()->text();
        type_keys(dialog->field(), QStringLiteral("-web/1 x"));
        rule_after = dialog->hint()->text();
        typed = true;
        dialog->accept();
        return true;
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (answer()) poll.stop();
    });
    poll.start(10);
    main_window* w = guards.ask_new_guard();
    ASSERT_TRUE(typed) << "no name dialog came up";
    EXPECT_EQ(rule_before, guard_name_rule());
    for (const QString& said :
         {QStringLiteral("“/”"), QStringLiteral("空格"), QStringLiteral("不能以 - 开头")}) {
        EXPECT_TRUE(rule_after.contains(said)) << rule_after.toStdString();
    }
    EXPECT_TRUE(rule_after.endsWith(guard_name_rule())) << rule_after.toStdString();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->guard().snapshot().settings_file, path(QStringLiteral("web1x.ini")));
    EXPECT_EQ(w->guard().log_path(), path(QStringLiteral("web1x.log")));
    EXPECT_EQ(w->windowTitle(), form_title + QStringLiteral(" - web1x"));
    EXPECT_EQ(guards.windows(), QList<main_window*>{w});

    // Cancelled: nothing opens.
    QTimer::singleShot(50, [] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
    EXPECT_EQ(guards.ask_new_guard(), nullptr);
    EXPECT_EQ(guards.windows().size(), 1);
    QString why;
    EXPECT_EQ(guards.open_new_guard(QStringLiteral("a/b"), &why), nullptr);
    EXPECT_FALSE(why.isEmpty());
    // A name already in use raises its guard.
    EXPECT_EQ(guards.open_new_guard(QStringLiteral("web1x")), w);
    EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(u'\n').toStdString();
}

TEST_F(GuardWindows, NewGuardIsFilledFromAHostOfTheSshConfig) {
    temp_dir home;
    ASSERT_TRUE(home.valid());
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home.file(".ssh"))));
    ASSERT_TRUE(write_file(QString::fromStdString(home.file(".ssh/config")),
                           "Host *.internal\n  User nobody-by-pattern\n"
                           "Host web1 web2\n  HostName 10.0.0.5\n  Port 2222\n  User ops\n"
                           "Host db.example\n  User root\n"));
    scoped_home at(home.path());
    guard_windows guards;
    // Answers the dialog: picks `row` of the host list after typing `name` (nothing: none).
    QStringList offered;
    const auto answer_with = [&](int row, const QString& name) {
        offered.clear();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            auto* dialog = dynamic_cast<guard_name_dialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog->hosts() == nullptr) return;
            poll.stop();
            for (int i = 0; i < dialog->hosts()->count(); ++i)
                offered << dialog->hosts()->itemText(i);
            type_keys(dialog->field(), name);
            dialog->hosts()->setCurrentIndex(row);
            dialog->accept();
        });
        poll.start(10);
        return guards.ask_new_guard();
    };

    // Picked with no name typed: the host names the guard too.
    main_window* web = answer_with(1, QString());
    ASSERT_EQ(offered, (QStringList{QStringLiteral("（不使用，稍后在窗口中填写）"),
                                    QStringLiteral("web1 — ops@10.0.0.5:2222"),
                                    QStringLiteral("web2 — ops@10.0.0.5:2222"),
                                    QStringLiteral("db.example — root@db.example")}));
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->guard().snapshot().settings_file, path(QStringLiteral("web1.ini")));
    EXPECT_EQ(web->roles().host->text(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(web->roles().port->text(), QStringLiteral("2222"));
    EXPECT_EQ(web->roles().user->text(), QStringLiteral("ops"));

    // The operator's own name stays; a host without Port is a login to 22, and one whose alias
    // is no guard name names nothing.
    main_window* db = answer_with(3, QStringLiteral("orders"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->guard().snapshot().settings_file, path(QStringLiteral("orders.ini")));
    EXPECT_EQ(db->roles().host->text(), QStringLiteral("db.example"));
    EXPECT_EQ(db->roles().port->text(), QStringLiteral("22"));
    EXPECT_EQ(db->roles().user->text(), QStringLiteral("root"));

    // What was filled in is the guard's and is saved with it.
    EXPECT_EQ(web->guard().snapshot().fields.ip, QStringLiteral("10.0.0.5"));
    ASSERT_TRUE(web->close());
    const QByteArray saved = file_bytes(path(QStringLiteral("web1.ini")));
    EXPECT_TRUE(saved.contains("ip=10.0.0.5") && saved.contains("port=2222") &&
                saved.contains("user=ops"))
        << saved.toStdString();
    EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(u'\n').toStdString();
    guards.close_all();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(GuardNameDialog, AnSshConfigThatCannotBeReadIsSaidNotHidden) {
    guard_name_dialog dialog(
        nullptr, ssh::config_host_list{{}, "Bad owner or permissions on /h/.ssh/config"});
    EXPECT_EQ(dialog.hosts(), nullptr);
    auto* said = dialog.findChild<QLabel*>(QStringLiteral("ssh_hosts_problem"));
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->text().contains(QStringLiteral("/h/.ssh/config")))
        << said->text().toStdString();
    // With nothing to offer and nothing wrong, the dialog is the name alone.
    guard_name_dialog plain;
    EXPECT_EQ(plain.hosts(), nullptr);
    EXPECT_EQ(plain.findChild<QLabel*>(QStringLiteral("ssh_hosts_problem")), nullptr);
}

TEST_F(GuardWindows, GuardsClosedOneByOneAreNotReopened) {
    const QString list = path(QStringLiteral("open-guards.list"));
    guard_windows guards;
    main_window* a = guards.open_or_raise(path(QStringLiteral("a.ini")));
    main_window* plain = guards.open_or_raise(QString());
    ASSERT_TRUE(a && plain);
    guards.remember_open_guards();
    EXPECT_EQ(read_open_guards(list), QStringList{path(QStringLiteral("a.ini"))});
    {
        guard_windows later;
        ASSERT_TRUE(write_file(list, (path(QStringLiteral("a.ini")) + u'\n').toUtf8()));
        main_window* b = later.open_or_raise(path(QStringLiteral("b.ini")));
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->close());
        EXPECT_FALSE(QFileInfo::exists(list));
    }
    guards.close_all();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class KeyringGuardWindows : public GuardWindows {
  protected:
    void SetUp() override {
        const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        if (bus.isEmpty() || bus.contains(u"nonexistent") || bus.contains(u"-bus.sock")) {
            GTEST_SKIP() << "SKIPPED: no keyring; run scripts/test.sh for a private one";
        }
        active_ = true;
        GuardWindows::SetUp();
    }
    void TearDown() override {
        if (!active_) return;
        for (const char* name : {"a.ini", "b.ini"}) {
            write_stored_password(path(QString::fromUtf8(name)), QString());
        }
        GuardWindows::TearDown();
    }
    bool active_ = false;
};

TEST_F(KeyringGuardWindows, EachGuardKeepsItsOwnPassword) {
    {
        guard_windows guards;
        main_window* a = guards.open_or_raise(path(QStringLiteral("a.ini")));
        main_window* b = guards.open_or_raise(path(QStringLiteral("b.ini")));
        ASSERT_TRUE(a && b);
        a->roles().password->setText(QStringLiteral("pass-a"));
        b->roles().password->setText(QStringLiteral("pass-b"));
        guards.close_all();
        ASSERT_TRUE(wait_until([&guards] { return guards.windows().isEmpty(); }, 20000));
    }
    EXPECT_EQ(read_stored_password(path(QStringLiteral("a.ini"))),
              std::optional<QString>(QStringLiteral("pass-a")));
    EXPECT_EQ(read_stored_password(path(QStringLiteral("b.ini"))),
              std::optional<QString>(QStringLiteral("pass-b")));
    EXPECT_FALSE(file_bytes(path(QStringLiteral("a.ini"))).contains("pass-a"));
    // A guard opened again on its file finds its own password.
    guard_windows again;
    main_window* b = again.open_or_raise(path(QStringLiteral("b.ini")));
    ASSERT_NE(b, nullptr);
    b->show();
    ASSERT_TRUE(wait_until([b] { return b->roles().password->text() == "pass-b"; }, 10000));
}

// A stop signal or the session's end may come with nobody at the desk: a save that fails is
// logged and shown in no box, which would hold the exit until someone clicked it. A close by
// the operator still shows it.
TEST_F(GuardWindows, CloseAllLogsAFailedSaveWithoutABoxToClick) {
    for (const bool unattended : {false, true}) {
        SCOPED_TRACE(unattended ? "close_all" : "the operator's close");
        const QString name = unattended ? QStringLiteral("b") : QStringLiteral("a");
        const QString settings = path(name + QStringLiteral(".ini"));
        guard_windows guards;
        main_window* w = guards.open_or_raise(settings);
        ASSERT_NE(w, nullptr);
        w->roles().user->setText(QStringLiteral("typed"));
        // The file cannot be replaced now: a directory stands where it was.
        ASSERT_TRUE(QDir().mkpath(settings));
        boxes_.clear();
        if (unattended) {
            guards.close_all();
            QTimer::singleShot(20000, qApp, [] { QApplication::exit(1); });
            QObject::connect(&guards, &guard_windows::last_window_closed, qApp,
                             &QCoreApplication::quit);
            ASSERT_EQ(QApplication::exec(), 0) << "close_all did not close the window";
        } else {
            EXPECT_TRUE(w->close());
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QByteArray log = file_bytes(path(name + QStringLiteral(".log")));
        EXPECT_TRUE(log.contains(QStringLiteral("设置未能保存：").toUtf8())) << log.toStdString();
        EXPECT_EQ(boxes_.size(), unattended ? 0 : 1) << boxes_.join(u'|').toStdString();
    }
}

}  // namespace
}  // namespace vorn::test
