// What the tray shows of outside text and of a mute's end, and how far a mute read from the
// settings file may reach: pure functions, no window.

#include "app/alert_mute.h"
#include "app/tray_icon.h"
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

}  // namespace
}  // namespace vorn::test
