/*
 * Checks two helpers: countdown_text, which renders a count of seconds as next-check text split
 * into days, hours, minutes and seconds, and the service catalogue, whose five rows each carry a
 * choice number, a radio name, a display name and exact check and restart shell commands.
 * service_by_choice must return the matching row's address, or nullptr for any other number.
 */
#include "guard/guard_cycle.h"
#include "guard/service_catalogue.h"

#include <gtest/gtest.h>

namespace {

TEST(CountdownText, SplitsIntoDaysHoursMinutesSeconds) {
    struct row {
        std::int64_t seconds;
        const char* text;
    };
    // Each unit carries into the next: 93784 is one day (86400) plus 7384, which is two hours
    // (7200), three minutes (180) and four seconds.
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
        EXPECT_EQ(vorn::countdown_text(r.seconds).toStdString(), r.text) << r.seconds;
    }
}

TEST(ServiceCatalogue, RowsSendExactlyTheseCommandLines) {
    struct row {
        std::int32_t choice;
        const char* radio;
        const char* name;
        const char* check;
        const char* restart;
    };
    const row expected[] = {
        {1, "单选框3", "Apache", "ps aux | grep 'apache2' | grep -v 'grep' | wc -l",
         "sudo systemctl restart apache2"},
        {2, "单选框4", "Nginx", "ps aux | grep 'nginx: master process' | grep -v 'grep' | wc -l",
         "sudo systemctl restart nginx"},
        {3, "单选框5", "MySQL", "ps aux | grep 'mysql' | grep -v 'grep' | wc -l",
         "sudo systemctl restart mysql"},
        {4, "单选框6", "Apache", "ps aux | grep 'httpd' | grep -v 'grep' | wc -l",
         "sudo systemctl restart httpd"},
        {5, "单选框7", "MySQL", "ps aux | grep 'mysqld' | grep -v 'grep' | wc -l",
         "sudo systemctl restart mysqld"},
    };
    // Asserted, not expected, so the loop never indexes past a shorter catalogue.
    ASSERT_EQ(vorn::service_catalogue().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const vorn::service_option& got = vorn::service_catalogue()[i];
        EXPECT_EQ(got.choice, expected[i].choice);
        EXPECT_STREQ(got.radio, expected[i].radio);
        EXPECT_STREQ(got.display_name, expected[i].name);
        EXPECT_STREQ(got.check_command, expected[i].check);
        EXPECT_STREQ(got.restart_command, expected[i].restart);
        // Comparing addresses requires the lookup to return the catalogue's own row.
        EXPECT_EQ(vorn::service_by_choice(expected[i].choice), &got);
    }
    // Zero, negatives and numbers past the last choice all miss.
    for (std::int32_t outside : {0, -1, 6, 1000}) EXPECT_EQ(vorn::service_by_choice(outside), nullptr);
}

}  // namespace
