// First checks of guards armed together: spread within each interval, apart by the second, the
// same every time, and guards of one login one after another.

#include "guard/start_spread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vorn {
namespace {

std::vector<spread_guard> many(int count, std::int64_t interval_s, int logins) {
    std::vector<spread_guard> guards;
    for (int i = 0; i < count; ++i) {
        guards.push_back({"ops@10.0." + std::to_string(i % logins) + ".1:22",
                          "/home/ops/.config/vorn-guard/g" + std::to_string(i) + ".ini",
                          interval_s});
    }
    return guards;
}

struct spread_case {
    int guards;
    std::int64_t interval_s;
    int logins;
};

class StartSpread : public ::testing::TestWithParam<spread_case> {};

TEST_P(StartSpread, DistinctSecondsWithinTheIntervalTheSameEveryTime) {
    const spread_case c = GetParam();
    const std::vector<spread_guard> guards = many(c.guards, c.interval_s, c.logins);
    const std::vector<std::int64_t> seconds = spread_first_checks(guards);
    ASSERT_EQ(seconds.size(), guards.size());
    for (const std::int64_t s : seconds) {
        EXPECT_GE(s, 1);
        EXPECT_LE(s, c.interval_s);
    }
    const std::set<std::int64_t> distinct(seconds.begin(), seconds.end());
    EXPECT_EQ(distinct.size(),
              static_cast<std::size_t>(std::min<std::int64_t>(c.guards, c.interval_s)));
    // Given in another order, every guard keeps its second.
    std::vector<spread_guard> reversed(guards.rbegin(), guards.rend());
    std::vector<std::int64_t> again = spread_first_checks(reversed);
    std::reverse(again.begin(), again.end());
    EXPECT_EQ(again, seconds);
}

INSTANTIATE_TEST_SUITE_P(GuardsAndIntervals, StartSpread,
                         ::testing::Values(spread_case{100, 60 * 60, 100},
                                           spread_case{200, 5 * 60, 40}, spread_case{50, 60, 50},
                                           // More guards than seconds: they double up.
                                           spread_case{90, 60, 90}));

TEST(StartSpreadLogins, GuardsOfOneLoginFollowOneAnotherASecondApart) {
    std::vector<spread_guard> guards = many(6, 3600, 2);
    const std::vector<std::int64_t> seconds = spread_first_checks(guards);
    // Guards 0, 2, 4 share a login, as do 1, 3, 5; each group in the order of its files.
    std::vector<std::int64_t> first{seconds[0], seconds[2], seconds[4]};
    std::vector<std::int64_t> second{seconds[1], seconds[3], seconds[5]};
    for (const auto& group : {first, second}) {
        EXPECT_EQ((group[1] - 1) % 3600, group[0] % 3600) << group[0] << ' ' << group[1];
        EXPECT_EQ((group[2] - 1) % 3600, group[1] % 3600) << group[1] << ' ' << group[2];
    }
    // Two logins land apart from each other.
    EXPECT_NE(first[0], second[0]);
}

}  // namespace
}  // namespace vorn
