// What the tray shows of outside text and of a mute's end, and how far a mute read from the
// settings file may reach: pure functions, no window.

#include "engine/alert_mute.h"
#include "app/tray/tray_icon.h"
#include "support/fake_ssh.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorn::test {
namespace {

date_time on(int y, unsigned m, unsigned d, int hour, int minute) {
    using namespace std::chrono;
    const sys_seconds t = sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute};
    return t.time_since_epoch().count();
}

TEST(TrayText, MuteEndCarriesItsDateOffTheDayItIsReadOn) {
    const struct {
        const char* what;
        date_time until, now;
        const char* shown;
    } rows[] = {
        {"later today", at(18, 0), at(10, 0), "18:00"},
        {"today, read just after midnight", at(23, 59), at(0, 0), "23:59"},
        {"tomorrow, set late in the evening", at(26, 0), at(22, 0), "2026-12-14 02:00"},
        {"a far-off end", on(9999, 12, 31, 23, 59), at(10, 0), "9999-12-31 23:59"},
        {"an end already past, on another day", at(-2, 0), at(10, 0), "2026-12-12 22:00"},
        {"read without a clock", at(18, 0), 0, "2026-12-13 18:00"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mute_end_text(r.until, r.now).toStdString(), r.shown);
        guard_view v;
        v.muted_until = r.until;
        v.now = r.now;
        const QString tip = tray_tool_tip({v}, false);
        EXPECT_TRUE(
            tip.split(u'\n').contains(QStringLiteral("告警暂停至 ") + QString::fromUtf8(r.shown)))
            << tip.toStdString();
    }
}

// A guard that checks nothing says so and how to resume, in place of a next check already past
// or a 待运行 that hides what it guarded; its picture is not the guarding one.
TEST(TrayText, APausedGuardOrAStoppedCountdownSaysWhyAndHowToResume) {
    const QString paused = QStringLiteral("登录连续被拒，守护已暂停——按 开始执行 继续");
    const QString stopped = QStringLiteral("倒计时已停止——按 开始执行 继续");
    const struct {
        const char* what;
        bool paused, stopped, running;
        date_time next_check;
        QString second_line;  // the same with and without the live countdown, unless counting
        guard_look look;
    } rows[] = {
        {"paused after refused logins", true, false, false, 0, paused, guard_look::idle},
        {"countdown stopped, its time past", false, true, false, at(9, 0), stopped,
         guard_look::idle},
        {"countdown stopped, its time ahead", false, true, false, at(11, 0), stopped,
         guard_look::idle},
        {"a check running", false, false, true, at(9, 0), QStringLiteral("正在查询Nginx状态..."),
         guard_look::counting},
        {"never started", false, false, false, 0, QStringLiteral("待运行"), guard_look::idle},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        guard_view v;
        v.server = QStringLiteral("127.0.0.1");
        v.service = QStringLiteral("Nginx");
        v.status_line = r.running ? QStringLiteral("正在查询Nginx状态...")
                                  : (r.next_check != 0 ? QStringLiteral("下一次检查：0天0时4分0秒")
                                                       : QStringLiteral("待运行"));
        v.next_check = r.next_check;
        v.paused = r.paused;
        v.countdown_stopped = r.stopped;
        v.running = r.running;
        v.now = at(10, 0);
        for (const bool live : {false, true}) {
            const QStringList lines = tray_tool_tip({v}, live).split(u'\n');
            ASSERT_GE(lines.size(), 2);
            EXPECT_EQ(lines[0].toStdString(), "127.0.0.1 · Nginx");
            EXPECT_EQ(lines[1].toStdString(), r.second_line.toStdString()) << "live " << live;
        }
        EXPECT_EQ(halt_text(v).toStdString(), r.second_line.contains(QStringLiteral("继续"))
                                                  ? r.second_line.toStdString()
                                                  : std::string());
        EXPECT_EQ(look_of(v), r.look);
    }
    // A guard that counts down still gives its next check's time.
    guard_view counting;
    counting.next_check = at(10, 5);
    counting.status_line = QStringLiteral("下一次检查：0天0时5分0秒");
    EXPECT_TRUE(tray_tool_tip({counting}, false).contains(QStringLiteral("下一次检查：10:05:00")));
    EXPECT_EQ(look_of(counting), guard_look::counting);
}

// With several guards each submenu says which guard it is and how it stands, so two guards on one
// host differ and a failed or paused one is seen without opening its submenu.
TEST(TrayText, ASubmenuTitleNamesTheGuardAndItsState) {
    const struct {
        const char* what;
        QString name, server;
        bool running, paused, failed, stopped;
        date_time next_check;
        QString title;
    } rows[] = {
        {"counting", QStringLiteral("web1"), QStringLiteral("10.0.0.5"), false, false, false, false,
         at(10, 42), QStringLiteral("web1 · 10.0.0.5 — 下一次检查 10:42")},
        {"the default guard has no name", QString(), QStringLiteral("10.0.0.5"), false, false,
         false, false, at(10, 42), QStringLiteral("10.0.0.5 — 下一次检查 10:42")},
        {"paused after refused logins", QStringLiteral("web1"), QStringLiteral("10.0.0.5"), false,
         true, true, false, 0, QStringLiteral("web1 · 10.0.0.5 — 已暂停")},
        {"failed, counting on", QStringLiteral("web1"), QStringLiteral("10.0.0.5"), false, false,
         true, false, at(10, 42), QStringLiteral("web1 · 10.0.0.5 — 失败")},
        {"a check running", QStringLiteral("web1"), QStringLiteral("10.0.0.5"), true, false, true,
         false, at(10, 42), QStringLiteral("web1 · 10.0.0.5 — 正在检查")},
        {"countdown stopped", QStringLiteral("web1"), QStringLiteral("10.0.0.5"), false, false,
         false, true, at(10, 42), QStringLiteral("web1 · 10.0.0.5 — 倒计时已停止")},
        {"no server typed", QStringLiteral("web1"), QString(), false, false, false, false, 0,
         QStringLiteral("web1 — 未开始")},
        {"neither", QString(), QString(), false, false, false, false, 0,
         QStringLiteral("（未填写服务器） — 未开始")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        guard_view v;
        v.name = r.name;
        v.server = r.server;
        v.running = r.running;
        v.paused = r.paused;
        v.last_failed = r.failed;
        v.countdown_stopped = r.stopped;
        v.next_check = r.next_check;
        EXPECT_EQ(tray_guard_title(v).toStdString(), r.title.toStdString());
        // The tool tip names the guard the same way.
        EXPECT_TRUE(tray_tool_tip({v}, false).startsWith(guard_label(v) + QStringLiteral(" · ")));
    }
}

TEST(TrayText, MenuLabelShowsAFileOrServerNameAsItIs) {
    const struct {
        const char* name;
        const char* label;
    } rows[] = {
        {"web.ini", "web.ini"},
        {"R&D.ini", "R&&D.ini"},          // not a shortcut on D
        {"a&&b", "a&&&&b"},               // two of them stay two
        {"db-1 & db-2", "db-1 && db-2"},  // nor an ampersand on its own
        {"a\nb.ini", "a\\x0Ab.ini"},      // one line
        {"x\u202Egnp.ini", "x\\u202Egnp.ini"},
        {"服务器&备份", "服务器&&备份"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(menu_label(QString::fromUtf8(r.name)).toStdString(), r.label);
    }
}

// No mute the menu offers lasts longer than its longest choice; nor may one read from the file.
TEST(MuteReach, AnEndBeyondTheLongestChoiceIsCutToIt) {
    const date_time now = at(10, 0);
    const date_time longest = now + mute_choices_hours.back() * 3600;
    ASSERT_EQ(longest, at(18, 0));
    const struct {
        const char* what;
        date_time until, kept;
    } rows[] = {
        {"none", 0, 0},
        {"already past", at(9, 0), at(9, 0)},
        {"within the shortest choice", at(10, 30), at(10, 30)},
        {"exactly the longest choice", at(18, 0), at(18, 0)},
        {"a second beyond it", at(18, 0, 1), at(18, 0)},
        {"the year 9999", on(9999, 12, 31, 23, 59), at(18, 0)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(mute_within_reach(r.until, now), r.kept);
    }
}

// Past eight guards the tool tip counts them by state and names only those in the worst state,
// so a failed guard is seen at once and the tip still fits on the screen.
TEST(TrayText, ManyGuardsAreCountedAndOnlyTheWorstNamed) {
    const auto views = [](int failed, int muted, int counting, int idle) {
        std::vector<guard_view> out;
        const auto add = [&out](int n, const char* prefix, auto set) {
            for (int i = 0; i < n; ++i) {
                guard_view v;
                v.name = QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i);
                v.server = QStringLiteral("10.0.0.1");
                v.service = QStringLiteral("Nginx");
                v.now = at(10, 0);
                set(v);
                out.push_back(v);
            }
        };
        add(failed, "failed", [](guard_view& v) { v.last_failed = true; });
        add(muted, "muted", [](guard_view& v) { v.muted_until = at(12, 0); });
        add(counting, "counting", [](guard_view& v) { v.next_check = at(10, 5); });
        add(idle, "idle", [](guard_view&) {});
        return out;
    };
    const struct {
        const char* what;
        std::vector<guard_view> views;
        QString first_line;  // empty: every guard has its block, as with a few
        QStringList named, unnamed;
    } rows[] = {
        {"eight: each in full",
         views(1, 1, 6, 0),
         QString(),
         {QStringLiteral("failed0"), QStringLiteral("muted0"), QStringLiteral("counting5")},
         {}},
        {"nine, one failed",
         views(1, 1, 7, 0),
         QStringLiteral("9 个守护：1 个失败，1 个告警暂停，7 个守护中"),
         {QStringLiteral("failed0 · 10.0.0.1")},
         {QStringLiteral("muted0"), QStringLiteral("counting0")}},
        {"twelve, none failed",
         views(0, 2, 5, 5),
         QStringLiteral("12 个守护：2 个告警暂停，5 个守护中，5 个未在守护"),
         {QStringLiteral("muted0"), QStringLiteral("muted1"), QStringLiteral("告警暂停至 12:00")},
         {QStringLiteral("counting0"), QStringLiteral("idle0")}},
        {"nine all well",
         views(0, 0, 9, 0),
         QStringLiteral("9 个守护：9 个守护中"),
         {},
         {QStringLiteral("counting0")}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const QString tip = tray_tool_tip(r.views, false);
        if (r.first_line.isEmpty()) {
            EXPECT_FALSE(tip.contains(QStringLiteral("个守护："))) << tip.toStdString();
            for (const guard_view& v : r.views)
                EXPECT_TRUE(tip.contains(v.name)) << tip.toStdString();
        } else {
            EXPECT_EQ(tip.split(u'\n').first(), r.first_line) << tip.toStdString();
            EXPECT_TRUE(tip.endsWith(QStringLiteral("全部守护见托盘菜单的「总览」")));
        }
        for (const QString& n : r.named) EXPECT_TRUE(tip.contains(n)) << n.toStdString();
        for (const QString& n : r.unnamed) EXPECT_FALSE(tip.contains(n)) << n.toStdString();
    }
}

}  // namespace
}  // namespace vorn::test
