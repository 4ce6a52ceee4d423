#include "guard/schedule.h"
#include "guard/service_catalogue.h"

#include <gtest/gtest.h>

namespace {

TEST(CountdownText, SplitsIntoDaysHoursMinutesSeconds) {
    struct row {
        std::int64_t seconds;
        const char* text;
    };
    const row rows[] = {
        {1, "下一次检查：0天0时0分1秒"},
        {59, "下一次检查：0天0时0分59秒"},
        {60, "下一次检查：0天0时1分0秒"},
        {3600, "下一次检查：0天1时0分0秒"},
        {86399, "下一次检查：0天23时59分59秒"},
        {93784, "下一次检查：1天2时3分4秒"},
        // An interval of 2^31-1 minutes lies far beyond a 32-bit count of seconds.
        {std::int64_t{2147483647} * 60, "下一次检查：1491308天2时7分0秒"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(vorn::countdown_text(r.seconds), r.text) << r.seconds;
    }
}

TEST(ServiceCatalogue, RowsSendExactlyTheseCommandLines) {
    struct row {
        std::int32_t choice;
        const char* name;
        const char* check;
        const char* restart;
        const char* state;
    };
    const row expected[] = {
        {1, "Apache", "ps aux | grep 'apache2' | grep -v 'grep' | wc -l",
         "sudo systemctl restart apache2", "LC_ALL=C systemctl is-active apache2"},
        {2, "Nginx", "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l",
         "sudo systemctl restart nginx", "LC_ALL=C systemctl is-active nginx"},
        {3, "MySQL", "ps aux | grep 'mysql' | grep -v 'grep' | wc -l",
         "sudo systemctl restart mysql", "LC_ALL=C systemctl is-active mysql"},
        {4, "Apache", "ps aux | grep 'httpd' | grep -v 'grep' | wc -l",
         "sudo systemctl restart httpd", "LC_ALL=C systemctl is-active httpd"},
        {5, "MySQL", "ps aux | grep 'mysqld' | grep -v 'grep' | wc -l",
         "sudo systemctl restart mysqld", "LC_ALL=C systemctl is-active mysqld"},
    };
    ASSERT_EQ(vorn::service_catalogue().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const vorn::service_option& got = vorn::service_catalogue()[i];
        EXPECT_EQ(got.choice, expected[i].choice);
        EXPECT_STREQ(got.display_name, expected[i].name);
        EXPECT_STREQ(got.check_command, expected[i].check);
        EXPECT_STREQ(got.restart_command, expected[i].restart);
        EXPECT_STREQ(got.state_command, expected[i].state);
        // The unit a sudo retry restarts is the one the catalogue's own command names, and the
        // one whose state is asked after it.
        EXPECT_EQ(std::string("sudo systemctl restart ") + got.unit, got.restart_command);
        EXPECT_EQ(std::string("LC_ALL=C systemctl is-active ") + got.unit, got.state_command);
        EXPECT_EQ(vorn::service_by_choice(expected[i].choice), &got);
    }
    for (std::int32_t outside : {0, -1, 6, 1000})
        EXPECT_EQ(vorn::service_by_choice(outside), nullptr);
}

}  // namespace

namespace {

TEST(Schedule, NextCheckAndPostponeLengths) {
    EXPECT_EQ(vorn::next_check_after(1000, 5), 1300);
    EXPECT_EQ(vorn::next_check_after(0, 2147483647), std::int64_t{2147483647} * 60);
    struct row {
        int index;
        std::int64_t seconds;
    };
    const row rows[] = {{0, 3600}, {1, 86400}, {-1, 86400}};
    for (const row& r : rows) EXPECT_EQ(vorn::postpone_seconds_of(r.index), r.seconds) << r.index;
}

TEST(Schedule, DateTimeTexts) {
    // 2026-12-13 10:05:07 counted as UTC, and a leap day.
    EXPECT_EQ(vorn::format_date_time(1797156307), "2026-12-13 10:05:07");
    EXPECT_EQ(vorn::format_clock(1797156307), "10:05");
    EXPECT_EQ(vorn::format_date_time(951782400), "2000-02-29 00:00:00");
    EXPECT_EQ(vorn::format_date_time(0), "1970-01-01 00:00:00");
}

}  // namespace
