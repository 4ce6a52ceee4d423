// Maintenance windows as the settings file keeps them: read, written back, and refused with why.

#include "guard/maintenance.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace {

using keys = std::vector<std::pair<std::string, std::string>>;

// Each row is read, its fields compared, and the window written back. For example, "  mon   04:05
// 15 " gives Monday (0x01) and start 4*60+5 = 245, and is written back with single spaces. All
// seven days are written as "daily". "sun,mon" is bit 0 plus bit 6, 0x41, and is written Monday
// first as "mon,sun".
TEST(MaintenanceText, WeeklyWindowsReadAndWriteBack) {
    // text, weekdays (bit 0 Monday), start minute, length; or refused
    struct row {
        const char* text;
        bool taken;
        unsigned weekdays;
        int start;
        int length;
        const char* written;  // as written back
    };
    // The refused rows cover hour 24, minute 60, a one-digit hour, and length 0. They also cover
    // length 10081, one past 7*24*60 = 10080, a whole week, which is taken. The rest are a full
    // day name, an empty day between commas, a missing length and a trailing word.
    const row rows[] = {
        {"sat,sun 02:00 120", true, 0x60u, 120, 120, "sat,sun 02:00 120"},
        {"daily 23:30 90", true, 0x7fu, 23 * 60 + 30, 90, "daily 23:30 90"},
        {"  mon   04:05   15 ", true, 0x01u, 245, 15, "mon 04:05 15"},
        {"mon,tue,wed,thu,fri,sat,sun 00:00 1", true, 0x7fu, 0, 1, "daily 00:00 1"},
        {"sun,mon 00:00 10080", true, 0x41u, 0, 10080, "mon,sun 00:00 10080"},
        {"sat 24:00 10", false, 0, 0, 0, ""},
        {"sat 02:60 10", false, 0, 0, 0, ""},
        {"sat 2:00 10", false, 0, 0, 0, ""},
        {"sat 02:00 0", false, 0, 0, 0, ""},
        {"sat 02:00 10081", false, 0, 0, 0, ""},
        {"saturday 02:00 10", false, 0, 0, 0, ""},
        {"sat,,sun 02:00 10", false, 0, 0, 0, ""},
        {"sat 02:00", false, 0, 0, 0, ""},
        {"sat 02:00 10 more", false, 0, 0, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const std::optional<weekly_window> w = parse_weekly_window(r.text);
        ASSERT_EQ(w.has_value(), r.taken);
        // Refused rows stop after the has_value check; the ASSERT ends the test when taken and
        // has_value disagree.
        if (!w) continue;
        EXPECT_EQ(w->weekdays, r.weekdays);
        EXPECT_EQ(w->start_minute, r.start);
        EXPECT_EQ(w->length_minutes, r.length);
        EXPECT_EQ(weekly_window_text(*w), r.written);
    }
}

TEST(MaintenanceText, TheSectionKeepsWhatItCanAndSaysWhatItRefused) {
    // Refusals come in key order and name what was refused. The unknown key is refused whole,
    // while a bad weekly item costs only that item, so two of the three weekly entries are kept.
    const maintenance_read read =
        read_maintenance({{"until", "2026-12-13 12:30:00"},
                          {"weekly", "sat,sun 02:00 120; bogus; daily 04:00 15"},
                          {"colour", "blue"}});
    ASSERT_EQ(read.windows.once.size(), 1u);
    EXPECT_EQ(format_date_time(read.windows.once[0].end), "2026-12-13 12:30:00");
    ASSERT_EQ(read.windows.weekly.size(), 2u);
    ASSERT_EQ(read.refusals.size(), 2u);
    EXPECT_NE(read.refusals[0].find("bogus"), std::string::npos);
    EXPECT_EQ(read.refusals[1], "colour: unknown key");
    EXPECT_EQ(
        write_maintenance(read.windows),
        (keys{{"until", "2026-12-13 12:30:00"}, {"weekly", "sat,sun 02:00 120; daily 04:00 15"}}));
    // Written back, read again: the same windows.
    const maintenance_read again = read_maintenance(write_maintenance(read.windows));
    EXPECT_TRUE(again.refusals.empty());
    EXPECT_EQ(write_maintenance(again.windows), write_maintenance(read.windows));
    // Empty windows write no keys at all.
    EXPECT_TRUE(write_maintenance({}).empty());

    // Each bad until (30 February, hour 25, a T between date and time, a word) leaves no one-off
    // window and exactly one refusal.
    for (const char* bad :
         {"2026-02-30 10:00:00", "2026-12-13 25:00:00", "2026-12-13T10:00:00", "tomorrow"}) {
        SCOPED_TRACE(bad);
        const maintenance_read r = read_maintenance({{"until", bad}});
        EXPECT_TRUE(r.windows.once.empty());
        EXPECT_EQ(r.refusals.size(), 1u);
    }
}

TEST(MaintenanceText, AWeeklyWindowCoversItsHoursInTheLocalCalendar) {
    // 2026-12-13 is a Sunday; a window from Sunday 23:30 for 90 min runs into Monday.
    const maintenance_read read = read_maintenance({{"weekly", "sun 23:30 90"}});
    const date_time sunday = *parse_date_time("2026-12-13 00:00:00");
    // weekday_of counts Monday as 0, so Sunday is 6.
    EXPECT_EQ(weekday_of(sunday), 6);
    EXPECT_FALSE(in_maintenance(read.windows, sunday + 23 * 3600 + 29 * 60));
    // The window opening at 23:30 ends 90 min later, 25 h after Sunday midnight, which is Monday
    // 01:00. The end is exclusive, as the check at exactly 25 h shows.
    EXPECT_EQ(maintenance_end(read.windows, sunday + 23 * 3600 + 30 * 60), sunday + 25 * 3600);
    EXPECT_TRUE(in_maintenance(read.windows, sunday + 24 * 3600 + 59 * 60));
    EXPECT_FALSE(in_maintenance(read.windows, sunday + 25 * 3600));
}

}  // namespace
}  // namespace vorn
