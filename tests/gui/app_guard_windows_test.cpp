// Several guards in one process: the window per settings file, its log and title, 新建守护…, the
// hand-over of a second start (the real program, started as a desktop would start it), and
// --config with files that can and cannot serve.

#include "support/keyring_shorthands.h"
#include "app/tray/guards_tray.h"
#include "app/window/guard_windows.h"
#include "app/process/instance_handover.h"
#include "app/window/main_window.h"
#include "engine/password_store.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/event_wait.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace vorn::test {
namespace {

const QString form_title = QStringLiteral("VORN-定时自动守护进程工具");

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// How many windows were opened on `settings_file`, as its log tells.
int starts_logged(const QString& log, const QString& settings_file) {
    return static_cast<int>(
        file_bytes(log).count(("started, settings in " + settings_file + '\n').toUtf8()));
}

// Typed key by key, any script, as a keyboard or an input method delivers it.
void type_keys(QWidget* field, const QString& text) {
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// A temporary directory for the settings, which is also where this copy's conf.ini lives, and
// message boxes recorded rather than shown.
class GuardWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        here_.emplace(dir_.path());
        platform_seams seams = real_platform();
        seams.message_box = [this](QWidget*, const QString& text) { boxes_ << text; };
        seams_.emplace(std::move(seams));
    }
    void TearDown() override {
        seams_.reset();
        here_.reset();
    }
    QString path(const QString& name) const { return dir_.path() + u'/' + name; }

    QTemporaryDir dir_;
    QStringList boxes_;
    std::optional<scoped_program_directory> here_;
    std::optional<scoped_platform> seams_;
};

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
    QTimer::singleShot(0, a, [a] { a->close(); });
    QTimer::singleShot(50, &guards, [&guards] {
        EXPECT_EQ(guards.windows().size(), 1) << "the loop went on past the first close";
        guards.close_all();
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

// --- the real program ---

// The program as a desktop starts it, offscreen, with its own runtime directory and no keyring
// (so a close never waits for one).
class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(runtime_.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(runtime_.path()).constData(), 0700), 0);
    }
    void TearDown() override {
        for (QProcess* p : running_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        qDeleteAll(running_);
    }
    QString path(const QString& name) const { return dir_.path() + u'/' + name; }
    // This process listening in the runtime directory: each file asked for goes into `asked`,
    // and each request is answered `answer` (empty: its window is open).
    handover_claim listen_recording(QStringList& asked, const QString& answer = QString()) {
        handover_claim claim = claim_or_hand_over(runtime_.path(), QString());
        if (claim.server) {
            claim.server->set_handler([&asked, answer](const QString& file) {
                asked << file;
                return answer;
            });
        }
        return claim;
    }

    QProcess* start(const QStringList& args, const QString& cwd = QString(),
                    const QString& bus = QStringLiteral("unix:path=/nonexistent/vorn-guard-bus")) {
        return start_with(args, cwd, bus, true);
    }
    // As from a terminal over ssh: none of the variables that name a display.
    QProcess* start_without_display(const QStringList& args) {
        return start_with(args, QString(), QStringLiteral("unix:path=/nonexistent/vorn-guard-bus"),
                          false);
    }
    QProcess* start_with(const QStringList& args, const QString& cwd, const QString& bus,
                         bool display) {
        auto* p = new QProcess;
        running_ << p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!display) {
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                env.remove(QString::fromLatin1(name));
            }
        }
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        if (change_environment_) change_environment_(env);
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(cwd.isEmpty() ? dir_.path() : cwd);
        p->start(program_, args);
        return p;
    }
    // The exit status, or -1 when it did not end within `ms`.
    static int finished(QProcess* p, int ms = 20000) {
        const bool ended = wait_until([p] { return p->state() == QProcess::NotRunning; }, ms);
        if (!ended) return -1;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -2;
    }
    // Asks a running program to stop the way a desktop does, and gives its exit status.
    static int stop(QProcess* p) {
        p->terminate();
        return finished(p);
    }
    bool window_logged(const QString& settings_file, int count = 1) const {
        return wait_until(
            [&] { return starts_logged(log_path_for(settings_file), settings_file) >= count; },
            20000);
    }

    QTemporaryDir dir_;
    QTemporaryDir runtime_;
    QList<QProcess*> running_;
    // Applied to each start's environment last.
    std::function<void(QProcessEnvironment&)> change_environment_;
    QString program_ = QStringLiteral(VORN_GUARD_PROGRAM);
};

// The program copied into a directory of the test's own, so that its default conf.ini (beside
// the program) and what lies beside it are the test's too.
TEST_F(Program, APlainStartReopensTheGuardsOpenAtTheEnd) {
    const QString bin = path(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    program_ = bin + QStringLiteral("/vorn-guard");
    ASSERT_TRUE(QFile::copy(QStringLiteral(VORN_GUARD_PROGRAM), program_));
    ASSERT_TRUE(QFile::setPermissions(program_, QFile::permissions(program_) | QFile::ExeOwner));
    const QString conf = bin + QStringLiteral("/conf.ini");
    const QString list = bin + QStringLiteral("/open-guards.list");
    const QString web1 = path(QStringLiteral("web1.ini"));
    ASSERT_TRUE(write_file(web1, "[confi]\nip=10.0.0.5\n"));

    QProcess* first = start({});
    ASSERT_TRUE(window_logged(conf)) << first->readAllStandardError().toStdString();
    QProcess* add = start({QStringLiteral("--config"), web1});
    EXPECT_EQ(finished(add), 0) << add->readAllStandardError().toStdString();
    ASSERT_TRUE(window_logged(web1));
    // The end of the session (a stop signal) closes every guard and keeps which were open.
    EXPECT_EQ(stop(first), 0);
    EXPECT_EQ(read_open_guards(list), QStringList{web1});

    // Entries that cannot serve are left shut, each with its reason in the log and on stderr.
    const QString log_name = path(QStringLiteral("other.log"));
    ASSERT_TRUE(write_file(
        list, (web1 + u'\n' + dir_.path() + u'\n' + log_name + QStringLiteral("\nrelative.ini\n") +
               path(QStringLiteral("gone.ini")) + u'\n')
                  .toUtf8()));
    QProcess* again = start({});
    ASSERT_TRUE(window_logged(web1, 2)) << again->readAllStandardError().toStdString();
    const QString log = log_path_for(conf);
    for (const QString& entry : {dir_.path(), log_name, QStringLiteral("relative.ini"),
                                 path(QStringLiteral("gone.ini"))}) {
        EXPECT_TRUE(wait_until(
            [&] { return file_bytes(log).contains(("not reopened " + entry + ": ").toUtf8()); },
            5000))
            << entry.toStdString() << " not refused in the log:\n"
            << file_bytes(log).toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("gone.ini"))));
    EXPECT_EQ(stop(again), 0);
    const QByteArray said = again->readAllStandardError();
    EXPECT_TRUE(said.contains(("not reopened " + log_name).toUtf8())) << said.toStdString();

    // A start with --config opens its own file alone.
    QProcess* own = start({QStringLiteral("--config"), path(QStringLiteral("own.ini"))});
    ASSERT_TRUE(window_logged(path(QStringLiteral("own.ini"))));
    EXPECT_EQ(stop(own), 0);
    EXPECT_EQ(starts_logged(log_path_for(web1), web1), 2);
}

// Closed one by one, every guard was shut on purpose: none comes back at the next start.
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

TEST_F(Program, ASecondStartHandsItsFileToTheRunningOne) {
    // This test process holds the guards, listening where the program will look.
    handover_claim claim = claim_or_hand_over(runtime_.path(), QString());
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    scoped_program_directory here(dir_.path());
    platform_seams seams = real_platform();
    seams.message_box = [](QWidget*, const QString&) {};
    scoped_platform quiet(std::move(seams));
    guard_windows guards;
    QStringList asked;
    claim.server->set_handler([&](const QString& file) {
        asked << file;
        return guards.open_or_raise(file) ? QString() : QStringLiteral("closing");
    });
    main_window* first = guards.open_or_raise(path(QStringLiteral("a.ini")));
    ASSERT_NE(first, nullptr);
    first->showMinimized();

    // The same file, named relative to where the second start runs.
    QProcess* same = start({QStringLiteral("--config"), QStringLiteral("a.ini")});
    EXPECT_EQ(finished(same), 0) << same->readAllStandardError().toStdString();
    EXPECT_EQ(asked, QStringList{path(QStringLiteral("a.ini"))});
    EXPECT_EQ(guards.windows(), QList<main_window*>{first}) << "a second window on one file";
    EXPECT_FALSE(first->isMinimized());

    QProcess* other = start({QStringLiteral("--config"), path(QStringLiteral("b.ini"))});
    EXPECT_EQ(finished(other), 0) << other->readAllStandardError().toStdString();
    ASSERT_EQ(guards.windows().size(), 2);
    EXPECT_EQ(guards.windows()[1]->guard().snapshot().settings_file, path(QStringLiteral("b.ini")));
    EXPECT_EQ(guards.windows()[1]->windowTitle(), form_title + QStringLiteral(" - b"));

    // A file the starting copy cannot use is refused there, and never reaches us.
    QProcess* bad = start({QStringLiteral("--config"), dir_.path()});
    EXPECT_EQ(finished(bad), 1);
    EXPECT_EQ(asked.size(), 2);

    // The running one stops listening when told to; the socket goes with it.
    const QString socket = claim.server->socket_path();
    EXPECT_TRUE(QFileInfo::exists(socket));
    claim.server.reset();
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// Owner and mode of a directory, as "uid mode" ("-" where it is not one).
std::string owner_and_mode(const QString& dir) {
    struct stat st {};
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return "-";
    return std::to_string(st.st_uid) + ' ' + std::to_string(st.st_mode & 07777);
}

TEST_F(Program, TheSocketLivesOnlyInAPrivateDirectoryOfThisUser) {
    const QString base = dir_.path();
    const auto made = [&base](const QString& name, mode_t mode) {
        const QString p = base + u'/' + name;
        QDir().mkpath(p);
        ::chmod(QFile::encodeName(p).constData(), mode);
        return p;
    };
    const QString private_dir = made(QStringLiteral("private"), 0700);
    const QString open_dir = made(QStringLiteral("open"), 0755);
    const QString shared_dir = made(QStringLiteral("shared"), 0777);
    // Private, but a socket's path there does not fit in a socket address.
    const QString deep_private = made(QString(100, u'r'), 0700);
    ASSERT_TRUE(QFile::link(private_dir, base + QStringLiteral("/link")));
    // The user's own place, with a directory above it missing too.
    const QString own = base + QStringLiteral("/cache/vorn-guard");
    // runtime directory, own place, the directory chosen (empty: none)
    const struct {
        QString runtime, own, chosen;
    } rows[] = {
        {private_dir, own, private_dir},
        {private_dir + QStringLiteral("/"), own, private_dir},
        {QString(), own, own},                       // not set: the own place, made private
        {QStringLiteral("relative"), own, own},      // not a path to trust
        {open_dir, own, own},                        // others may enter it
        {base + QStringLiteral("/link"), own, own},  // a link is not the directory
        {deep_private, own, own},
        {open_dir, shared_dir, QString()},  // an own place someone opened up
        {open_dir, base + QStringLiteral("/link"), QString()},
        {open_dir, QString(), QString()},  // no home known
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.runtime.toStdString() + " | " + r.own.toStdString());
        QString why;
        EXPECT_EQ(choose_handover_directory(r.runtime, r.own, &why), r.chosen);
        EXPECT_EQ(why.isEmpty(), !r.chosen.isEmpty()) << why.toStdString();
    }
    const std::string mine = std::to_string(::geteuid()) + " 448";  // 0700
    EXPECT_EQ(owner_and_mode(own), mine);
    EXPECT_EQ(owner_and_mode(base + QStringLiteral("/cache")), mine);
    // Only looking, nothing is made: where the own place is not there nobody listens.
    const QString elsewhere = base + QStringLiteral("/elsewhere/vorn-guard");
    QString why;
    EXPECT_EQ(choose_handover_directory(QString(), elsewhere, &why, false), QString());
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/elsewhere")));
    EXPECT_EQ(choose_handover_directory(QString(), own, &why, false), own);
    if (::geteuid() == 0) {
        // Private but another user's, as runtime directory and as own place.
        const QString theirs = made(QStringLiteral("theirs"), 0700);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        EXPECT_EQ(choose_handover_directory(theirs, own, &why), own);
        EXPECT_EQ(choose_handover_directory(open_dir, theirs, &why), QString());
        EXPECT_TRUE(why.contains(QStringLiteral("uid 65534"))) << why.toStdString();
    }
}

TEST_F(Program, WhereTheOwnPlaceIsTooDeepTheSocketGoesToARecordedDirectoryInTmp) {
    const QString own = dir_.path() + u'/' + QString(100, u'x') + QStringLiteral("/vorn-guard");
    const QString record = handover_record_path(own);
    QStringList made;
    struct remove_made {
        QStringList& dirs;
        ~remove_made() {
            for (const QString& d : dirs) QDir(d).removeRecursively();
        }
    } cleanup{made};
    QString why;
    const QString first = choose_handover_directory(QString(), own, &why);
    made << first;
    ASSERT_TRUE(first.startsWith(QStringLiteral("/tmp/vorn-guard-"))) << why.toStdString();
    EXPECT_EQ(owner_and_mode(first), std::to_string(::geteuid()) + " 448");
    EXPECT_EQ(file_bytes(record), first.toUtf8() + '\n');
    // Every later start, and one that only looks, finds the same one; the socket fits there.
    EXPECT_EQ(choose_handover_directory(QString(), own, &why), first);
    EXPECT_EQ(choose_handover_directory(QString(), own, &why, false), first);
    {
        handover_claim claim = claim_or_hand_over(first, QString());
        EXPECT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    }
    // Gone, as after a boot: looking makes nothing, a start makes a new one and records it.
    ASSERT_TRUE(QDir(first).removeRecursively());
    EXPECT_EQ(choose_handover_directory(QString(), own, &why, false), QString());
    EXPECT_FALSE(QFileInfo::exists(first));
    const QString second = choose_handover_directory(QString(), own, &why);
    made << second;
    ASSERT_TRUE(second.startsWith(QStringLiteral("/tmp/vorn-guard-"))) << why.toStdString();
    EXPECT_NE(second, first);
    EXPECT_EQ(file_bytes(record), second.toUtf8() + '\n');

    // A recorded place that is there but will not do is refused, and the record stays.
    const QString open_dir = dir_.path() + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(open_dir));
    ASSERT_EQ(::chmod(QFile::encodeName(open_dir).constData(), 0755), 0);
    const QString link = dir_.path() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(second, link));
    QStringList refused{open_dir, link, QStringLiteral("tmp/relative"),
                        second + QStringLiteral("/.."),
                        QStringLiteral("/tmp/") + QString(100, u'y')};
    if (::geteuid() == 0) {
        const QString theirs = dir_.path() + QStringLiteral("/theirs");
        ASSERT_TRUE(QDir().mkpath(theirs));
        ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0700), 0);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        refused << theirs;
    }
    for (const QString& named : refused) {
        SCOPED_TRACE(named.toStdString());
        ASSERT_TRUE(write_file(record, named.toUtf8() + '\n'));
        for (const bool make : {true, false}) {
            why.clear();
            EXPECT_EQ(choose_handover_directory(QString(), own, &why, make), QString());
            EXPECT_TRUE(why.contains(record)) << why.toStdString();
        }
        EXPECT_EQ(file_bytes(record), named.toUtf8() + '\n');
    }
}

TEST_F(Program, WithoutARuntimeDirectoryTheGuardsMeetInTheUsersOwnPlace) {
    const QString cache = path(QStringLiteral("cache"));
    change_environment_ = [&cache](QProcessEnvironment& env) {
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    };
    // The name in /tmp that earlier versions used, taken first by another user, is in nobody's
    // way.
    const QByteArray squat = "/tmp/vorn-guard-" + QByteArray::number(::geteuid());
    const bool squatted = ::geteuid() == 0 && ::mkdir(squat.constData(), 0700) == 0;
    struct unsquat {
        bool on;
        const QByteArray& dir;
        ~unsquat() {
            if (on) ::rmdir(dir.constData());
        }
    } cleanup{squatted, squat};
    if (squatted) {
        ASSERT_EQ(::chown(squat.constData(), 65534, 65534), 0);
    }

    // With nobody running, a start without a display makes nothing it would leave behind.
    QProcess* lone =
        start_without_display({QStringLiteral("--config"), path(QStringLiteral("x.ini"))});
    EXPECT_EQ(finished(lone), 1);
    EXPECT_TRUE(lone->readAllStandardError().startsWith("vorn-guard: no display found;"));
    EXPECT_FALSE(QFileInfo::exists(cache));

    const QString a = path(QStringLiteral("a.ini"));
    QProcess* holder = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << holder->readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(handover_socket_path(cache + QStringLiteral("/vorn-guard"))));
    const QString b = path(QStringLiteral("b.ini"));
    QProcess* second = start({QStringLiteral("--config"), b});
    EXPECT_EQ(finished(second), 0) << second->readAllStandardError().toStdString();
    const QString c = path(QStringLiteral("c.ini"));
    QProcess* ssh = start_without_display({QStringLiteral("--config"), c});
    EXPECT_EQ(finished(ssh), 0) << ssh->readAllStandardError().toStdString();
    EXPECT_TRUE(window_logged(b) && window_logged(c));
    EXPECT_EQ(stop(holder), 0);
    EXPECT_TRUE(file_bytes(c).startsWith("[confi]")) << "c.ini's guard was not held to the end";
}

TEST_F(Program, AStartThatCannotBeReachedSaysSoInItsWindow) {
    // The own place is there but open to others, and there is no runtime directory.
    const QString cache = path(QStringLiteral("cache"));
    ASSERT_TRUE(QDir().mkpath(cache + QStringLiteral("/vorn-guard")));
    ASSERT_EQ(::chmod(QFile::encodeName(cache + QStringLiteral("/vorn-guard")).constData(), 0755),
              0);
    change_environment_ = [&cache](QProcessEnvironment& env) {
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    };
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* alone = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << alone->readAllStandardError().toStdString();
    const QString notice = QStringLiteral("无法与其他启动共用一个进程，每次启动将单独运行：");
    EXPECT_TRUE(wait_until(
        [&] { return QString::fromUtf8(file_bytes(log_path_for(a))).contains(notice); }, 10000))
        << file_bytes(log_path_for(a)).toStdString();
    EXPECT_TRUE(
        QString::fromUtf8(file_bytes(log_path_for(a))).contains(QStringLiteral("mode 0755")));
    EXPECT_EQ(stop(alone), 0);
}

TEST_F(Program, AStartWaitsWhileAnotherHoldsTheLockWithoutListening) {
    // This test stands for a start that found nobody and has taken the lock, but listens not yet.
    const int fd = ::open(QFile::encodeName(handover_lock_path(runtime_.path())).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const QString file = path(QStringLiteral("a.ini"));
    handover_claim claim = claim_or_hand_over(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::no_answer) << "two would listen at once";
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_FALSE(QFileInfo::exists(handover_socket_path(runtime_.path())));
    // The other start gives up within the wait: this one listens then.
    std::thread other([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fd);
    });
    claim = claim_or_hand_over(runtime_.path(), file, 5000);
    other.join();
    EXPECT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    EXPECT_TRUE(QFileInfo::exists(handover_socket_path(runtime_.path())));
}

TEST_F(Program, AnotherUsersConnectionIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to connect as another user";
    handover_claim claim = claim_or_hand_over(runtime_.path(), QString());
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    int asked = 0;
    claim.server->set_handler([&asked](const QString&) {
        ++asked;
        return QString();
    });
    // Open the way to the socket for everyone, so only the peer check stands in the way.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime_.path()).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(claim.server->socket_path()).constData(), 0777), 0);
    const QString client = QStringLiteral(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "    s.sendall(b'open\\0/tmp/x.ini\\0')\n"
        "    print(repr(s.recv(100)))\n"
        "except OSError:\n"
        "    print(repr(b''))\n");
    // The same client as this user gets its answer, so the client itself is sound.
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "as nobody" : "as this user");
        QProcess p;
        QStringList args{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), client,
                         claim.server->socket_path()};
        if (as_nobody) {
            args = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups")} +
                   args;
            p.start(QStringLiteral("setpriv"), args);
        } else {
            p.start(args.takeFirst(), args);
        }
        ASSERT_TRUE(wait_until([&p] { return p.state() == QProcess::NotRunning; }, 10000));
        const QByteArray out = p.readAllStandardOutput().trimmed();
        EXPECT_EQ(out, as_nobody ? QByteArray("b''") : QByteArray("b'ok\\n'"))
            << p.readAllStandardError().toStdString();
        EXPECT_EQ(asked, 1);
    }
}

// A request names its file in bytes. Bytes that are not UTF-8 would become another name on the
// way in (U+FFFD for the odd ones), so such a request is answered with the reason and never
// reaches the guards; the same request with a plain name does.
TEST_F(Program, AHandedOverNameThatIsNotUtf8IsRefused) {
    QStringList asked;
    handover_claim claim = listen_recording(asked);
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    const QString client = QStringLiteral(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(b'open\\0'+bytes.fromhex(sys.argv[2])+b'\\0')\n"
        "sys.stdout.buffer.write(s.recv(1000))\n");
    const struct {
        QByteArray name;
        bool taken;
    } rows[] = {
        {QByteArray("/tmp/x\xFF.ini"), false},
        {QByteArray("/tmp/x\xED\xA0\x80.ini"), false},
        {QByteArray("/tmp/x.ini"), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name.toHex().toStdString());
        asked.clear();
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), client, claim.server->socket_path(),
                 QString::fromLatin1(r.name.toHex())});
        ASSERT_TRUE(wait_until([&p] { return p.state() == QProcess::NotRunning; }, 10000));
        const QByteArray answer = p.readAllStandardOutput();
        if (r.taken) {
            EXPECT_EQ(answer, "ok\n") << p.readAllStandardError().toStdString();
            EXPECT_EQ(asked, QStringList{QString::fromUtf8(r.name)});
        } else {
            EXPECT_TRUE(answer.startsWith("no the settings file name /tmp/x\\x"))
                << answer.toStdString() << p.readAllStandardError().toStdString();
            EXPECT_TRUE(answer.contains("not valid UTF-8")) << answer.toStdString();
            EXPECT_TRUE(asked.isEmpty());
        }
    }
}

TEST_F(Program, ASocketLeftByAKilledCopyDoesNotBlockTheNext) {
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* killed = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << killed->readAllStandardError().toStdString();
    killed->kill();
    ASSERT_EQ(finished(killed), -2);
    ASSERT_TRUE(QFileInfo::exists(handover_socket_path(runtime_.path())))
        << "the killed copy left no socket, so this tests nothing";

    const QString b = path(QStringLiteral("b.ini"));
    QProcess* next = start({QStringLiteral("--config"), b});
    ASSERT_TRUE(window_logged(b)) << next->readAllStandardError().toStdString();
    EXPECT_EQ(next->state(), QProcess::Running);
    // It listens: later starts hand over to it, on its own file and on a new one.
    QProcess* same = start({QStringLiteral("--config"), b});
    EXPECT_EQ(finished(same), 0) << same->readAllStandardError().toStdString();
    const QString c = path(QStringLiteral("c.ini"));
    QProcess* more = start({QStringLiteral("--config"), c});
    EXPECT_EQ(finished(more), 0) << more->readAllStandardError().toStdString();
    ASSERT_TRUE(window_logged(c));
    EXPECT_EQ(stop(next), 0);
    EXPECT_EQ(starts_logged(log_path_for(b), b), 1) << "a second window was opened on b.ini";
    // Both guards closed the normal way: each file was made at its first save.
    EXPECT_TRUE(file_bytes(b).startsWith("[confi]"));
    EXPECT_TRUE(file_bytes(c).startsWith("[confi]"));
    EXPECT_FALSE(QFileInfo::exists(handover_socket_path(runtime_.path())));
}

TEST_F(Program, AStartWithoutADisplayHandsItsFileToTheRunningOne) {
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* running = start({QStringLiteral("--config"), a});
    ASSERT_TRUE(window_logged(a)) << running->readAllStandardError().toStdString();

    // A new file gets its window in the running process; the file it already has, no second.
    const QString b = path(QStringLiteral("b.ini"));
    for (const QString& file : {b, a}) {
        SCOPED_TRACE(file.toStdString());
        QProcess* ssh = start_without_display({QStringLiteral("--config"), file});
        EXPECT_EQ(finished(ssh), 0) << ssh->readAllStandardError().toStdString();
    }
    EXPECT_TRUE(window_logged(b));
    EXPECT_EQ(running->state(), QProcess::Running);
    EXPECT_EQ(stop(running), 0);
    EXPECT_EQ(starts_logged(log_path_for(a), a), 1) << "a second window was opened on a.ini";
    EXPECT_TRUE(file_bytes(b).startsWith("[confi]")) << "b.ini's guard was not held to the end";
}

TEST_F(Program, AStartWithoutADisplaySaysWhyTheRunningOneRefused) {
    QStringList asked;
    handover_claim claim = listen_recording(
        asked, QStringLiteral("the running vorn-guard is closing; start it again"));
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    QProcess* ssh = start_without_display({QStringLiteral("--config"), QStringLiteral("c.ini")});
    EXPECT_EQ(finished(ssh), 1);
    const QString err = QString::fromLocal8Bit(ssh->readAllStandardError());
    EXPECT_EQ(err.toStdString(), "vorn-guard: the running vorn-guard is closing; start it again\n");
    EXPECT_EQ(asked.join(u'|').toStdString(), path(QStringLiteral("c.ini")).toStdString());
}

TEST_F(Program, AStartWithoutADisplayAndNobodyRunningLeavesNothingBehind) {
    const QString a = path(QStringLiteral("a.ini"));
    // Nothing there; and what a killed copy leaves, a socket nobody listens on and a free lock.
    for (const bool left_by_killed_copy : {false, true}) {
        SCOPED_TRACE(left_by_killed_copy ? "after a killed copy" : "nothing there");
        if (left_by_killed_copy) {
            QProcess* killed = start({QStringLiteral("--config"), a});
            ASSERT_TRUE(window_logged(a)) << killed->readAllStandardError().toStdString();
            killed->kill();
            ASSERT_EQ(finished(killed), -2);
        }
        const auto runtime_files = [this] {
            return QDir(runtime_.path())
                .entryList(QDir::System | QDir::Files)
                .join(u' ')
                .toStdString();
        };
        const std::string before = runtime_files();
        QProcess* ssh = start_without_display({QStringLiteral("--config"), a});
        EXPECT_EQ(finished(ssh), 1);
        const QString err = QString::fromLocal8Bit(ssh->readAllStandardError());
        EXPECT_TRUE(err.startsWith(QStringLiteral("vorn-guard: no display found;")))
            << err.toStdString();
        EXPECT_EQ(err.count(u'\n'), 1) << err.toStdString();
        EXPECT_EQ(runtime_files(), before);
        // Nor does it stand in the way of a start that can hold the guards.
        const QString b =
            path(left_by_killed_copy ? QStringLiteral("c.ini") : QStringLiteral("b.ini"));
        QProcess* next = start({QStringLiteral("--config"), b});
        ASSERT_TRUE(window_logged(b)) << next->readAllStandardError().toStdString();
        EXPECT_EQ(next->state(), QProcess::Running);
        EXPECT_EQ(stop(next), 0);
    }
}

TEST_F(Program, HandOverOnlyNeverListens) {
    const QString file = path(QStringLiteral("a.ini"));
    const QString lock = handover_lock_path(runtime_.path());
    const QString socket = handover_socket_path(runtime_.path());
    // Nothing there: no lock file made, no socket.
    handover_claim claim = hand_over_only(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::nobody) << claim.why.toStdString();
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_FALSE(QFileInfo::exists(lock));
    EXPECT_FALSE(QFileInfo::exists(socket));
    // A lock held by a start that listens not yet: it waits, then gives up; it takes no lock a
    // start that can listen would then wait for.
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    claim = hand_over_only(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::no_answer) << claim.why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket));
    ::close(fd);
    claim = hand_over_only(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::nobody) << claim.why.toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket));
    claim = claim_or_hand_over(runtime_.path(), file, 300);
    EXPECT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
}

// A client of the hand-over socket that opens connections, as fast as they are taken, until it
// holds `count` or 5 s have passed, and holds them until its standard input closes; every other
// one carries a request cut short. It prints how many connections it got.
QProcess* start_flood(const QString& socket, int count) {
    const QString client = QStringLiteral(
        "import socket,sys,time\n"
        "held=[]\n"
        "end=time.monotonic()+5\n"
        "while len(held)<int(sys.argv[2]) and time.monotonic()<end:\n"
        "    s=socket.socket(socket.AF_UNIX)\n"
        "    s.setblocking(False)\n"
        "    try:\n"
        "        s.connect(sys.argv[1])\n"
        "        if len(held)%2: s.send(b'open\\0/tmp/cut-short')\n"
        "        held.append(s)\n"
        "    except OSError:\n"
        "        s.close()\n"
        "        time.sleep(0.002)\n"
        "print(len(held),flush=True)\n"
        "sys.stdin.read()\n");
    auto* p = new QProcess;
    p->start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), client, socket, QString::number(count)});
    return p;
}

TEST_F(Program, AFloodOfConnectionsDoesNotShutTheHandOver) {
    // Descriptors the running program may still open: fewer than the open requests it keeps (so
    // accepting one more fails), and more.
    for (const int spare : {16, 100}) {
        SCOPED_TRACE(spare);
        const QString a = path(QStringLiteral("a%1.ini").arg(spare));
        QProcess* running = start({QStringLiteral("--config"), a});
        ASSERT_TRUE(window_logged(a)) << running->readAllStandardError().toStdString();
        QTest::qWait(300);  // whatever it opens once its window is up
        const auto pid = static_cast<pid_t>(running->processId());
        const qsizetype open_now =
            QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                .size();
        ASSERT_GT(open_now, 0);
        const rlimit lower{static_cast<rlim_t>(open_now + spare),
                           static_cast<rlim_t>(open_now + spare)};
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr), 0) << std::strerror(errno);

        const QString socket = handover_socket_path(runtime_.path());
        std::unique_ptr<QProcess> flood(start_flood(socket, 300));
        // Past the bound on open requests the socket stays; short of it, accepting fails, Qt's
        // server goes with its socket, and the program listens again.
        bool gone_for_a_while = false;
        ASSERT_TRUE(wait_until(
            [&] {
                gone_for_a_while = gone_for_a_while || !QFileInfo::exists(socket);
                return flood->canReadLine();
            },
            30000))
            << flood->readAllStandardError().toStdString();
        const int held = flood->readLine().trimmed().toInt();
        EXPECT_GT(held, spare) << "the flood never outgrew the descriptors, so this tests nothing";
        EXPECT_EQ(gone_for_a_while, spare < handover_server::most_open);

        // With the flood still connected, a start hands over well within its 15 s wait.
        const QString b = path(QStringLiteral("b%1.ini").arg(spare));
        QProcess* next = start({QStringLiteral("--config"), b});
        EXPECT_EQ(finished(next, 8000), 0) << next->readAllStandardError().toStdString();
        EXPECT_TRUE(window_logged(b));
        EXPECT_TRUE(QFileInfo::exists(socket));
        EXPECT_EQ(running->state(), QProcess::Running);
        flood->closeWriteChannel();
        flood->waitForFinished(5000);
        EXPECT_EQ(stop(running), 0);
    }
}

TEST_F(Program, ARequestCutShortIsDroppedWhileOthersAreAnswered) {
    QStringList asked;
    handover_claim claim = listen_recording(asked);
    ASSERT_EQ(claim.what, handover_claim::outcome::listening) << claim.why.toStdString();
    // Sends a request without its last zero byte, then says after how many seconds the
    // connection was closed, and what came back.
    const QString client = QStringLiteral(
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(b'open\\0/tmp/cut-short')\n"
        "t=time.monotonic()\n"
        "s.settimeout(10)\n"
        "try:\n"
        "    got=s.recv(100)\n"
        "    print('%.1f %r' % (time.monotonic()-t, got))\n"
        "except OSError:\n"
        "    print('still open')\n");
    QProcess cut;
    cut.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-c"), client, claim.server->socket_path()});
    ASSERT_TRUE(cut.waitForStarted());
    // Meanwhile a whole request is answered at once.
    QProcess* whole = start({QStringLiteral("--config"), QStringLiteral("w.ini")});
    EXPECT_EQ(finished(whole, 8000), 0) << whole->readAllStandardError().toStdString();
    EXPECT_EQ(asked, QStringList{path(QStringLiteral("w.ini"))});
    ASSERT_TRUE(wait_until([&cut] { return cut.state() == QProcess::NotRunning; }, 15000));
    const QList<QByteArray> said = cut.readAllStandardOutput().trimmed().split(' ');
    ASSERT_EQ(said.size(), 2) << said.join(' ').toStdString();
    EXPECT_EQ(said[1], "b''") << "an answer to a request never finished";
    const double after = said[0].toDouble();
    EXPECT_GE(after, 1.0);
    EXPECT_LE(after, 4.0);
    EXPECT_EQ(asked.size(), 1);
}

TEST_F(Program, AStartWhileTheRunningOneClosesDownTakesOverAfterIt) {
    // A session bus that takes connections and never answers: each keyring call at the close
    // then waits out its bound, so the closing takes seconds.
    QLocalServer silent_bus;
    ASSERT_TRUE(silent_bus.listen(path(QStringLiteral("silent-bus"))));
    const QString a = path(QStringLiteral("a.ini"));
    QProcess* closing = start({QStringLiteral("--config"), a}, QString(),
                              QStringLiteral("unix:path=") + silent_bus.fullServerName());
    ASSERT_TRUE(window_logged(a)) << closing->readAllStandardError().toStdString();
    closing->terminate();
    QTest::qWait(500);  // well inside the close's keyring wait
    ASSERT_EQ(closing->state(), QProcess::Running) << "the close was quicker than this test";
    const QString b = path(QStringLiteral("b.ini"));
    QProcess* next = start({QStringLiteral("--config"), b});
    EXPECT_EQ(finished(closing), 0);
    ASSERT_TRUE(window_logged(b)) << next->readAllStandardError().toStdString();
    EXPECT_EQ(next->state(), QProcess::Running) << next->readAllStandardError().toStdString();
    EXPECT_EQ(stop(next), 0);
}

TEST_F(Program, OfTwoStartsAtOnceOneHoldsBothGuards) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QString x = path(QStringLiteral("x%1.ini").arg(round));
        const QString y = path(QStringLiteral("y%1.ini").arg(round));
        QProcess* one = start({QStringLiteral("--config"), x});
        QProcess* two = start({QStringLiteral("--config"), y});
        ASSERT_TRUE(window_logged(x) && window_logged(y));
        // One of them handed over and ended; the other holds both windows.
        ASSERT_TRUE(wait_until(
            [&] {
                return one->state() == QProcess::NotRunning || two->state() == QProcess::NotRunning;
            },
            20000));
        QProcess* ended = one->state() == QProcess::NotRunning ? one : two;
        QProcess* holder = ended == one ? two : one;
        EXPECT_EQ(finished(ended), 0) << ended->readAllStandardError().toStdString();
        EXPECT_EQ(holder->state(), QProcess::Running);
        EXPECT_EQ(stop(holder), 0);
        EXPECT_TRUE(QFileInfo::exists(x));
        EXPECT_TRUE(QFileInfo::exists(y));
    }
}

TEST_F(Program, ConfigTakesAFileThatServesAndRefusesOneThatCannot) {
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("a directory")));
    ASSERT_TRUE(write_file(path(QStringLiteral("kept.ini")), "[confi]\nip=192.0.2.9\n[x]\nk=v\n"));
    ASSERT_TRUE(write_file(path(QStringLiteral("plain file")), "x"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("fifo.ini"))).constData(), 0600), 0);
    ASSERT_TRUE(write_file(path(QStringLiteral("locked.ini")), "[confi]\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("locked.ini"))).constData(), 0), 0);
    ASSERT_TRUE(write_file(path(QStringLiteral("target.ini")), "[confi]\n"));
    ASSERT_TRUE(
        QFile::link(path(QStringLiteral("target.ini")), path(QStringLiteral("theirs.ini"))));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown(QFile::encodeName(path(QStringLiteral("theirs.ini"))).constData(), 65534,
                           65534),
                  0);
    }

    // given, where it runs from (relative to the temporary directory), the file it must guard
    // (empty: it must refuse), and a word the refusal names.
    const struct {
        const char* given;
        const char* cwd;
        const char* guarded;
        const char* refusal;
    } rows[] = {
        {"kept.ini", "", "kept.ini", ""},
        {"../rel.ini", "a directory", "rel.ini", ""},
        {"new/deeper/m.ini", "", "new/deeper/m.ini", ""},  // missing, with its directories
        {"a directory", "", "", "a directory"},
        {"fifo.ini", "", "", "fifo.ini"},
        {"plain file/x.ini", "", "", "plain file"},
        {"locked.ini", "", "", root ? "" : "locked.ini"},  // root reads it anyway
        {"theirs.ini", "", "", root ? "uid 65534" : ""},   // only root can give a link away
        {"web.log", "", "", "web.log"},  // the name of a log: another guard's, web.ini's
        {"web-alerts.queue", "", "", "web-alerts.queue"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.given);
        if (QByteArray(r.guarded).isEmpty() && QByteArray(r.refusal).isEmpty()) continue;
        const QString cwd = path(QString::fromUtf8(r.cwd));
        QProcess* p = start({QStringLiteral("--config"), QString::fromUtf8(r.given)}, cwd);
        if (*r.refusal != '\0') {
            EXPECT_EQ(finished(p), 1) << "no refusal, or an empty window";
            const QString err = QString::fromLocal8Bit(p->readAllStandardError());
            EXPECT_TRUE(err.startsWith(QStringLiteral("vorn-guard: "))) << err.toStdString();
            EXPECT_TRUE(err.contains(QString::fromUtf8(r.refusal))) << err.toStdString();
            continue;
        }
        const QString file = path(QString::fromUtf8(r.guarded));
        ASSERT_TRUE(window_logged(file)) << p->readAllStandardError().toStdString();
        EXPECT_EQ(stop(p), 0);
        EXPECT_TRUE(file_bytes(file).startsWith("[confi]")) << "not saved at close";
        EXPECT_TRUE(QFileInfo::exists(log_path_for(file)));
    }
    EXPECT_TRUE(file_bytes(path(QStringLiteral("kept.ini"))).contains("\nip=192.0.2.9\n"));
    EXPECT_TRUE(file_bytes(path(QStringLiteral("kept.ini"))).contains("[x]\nk=v\n"));
}

// Two guards in one process keep their passwords apart, each under its own file's path.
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
