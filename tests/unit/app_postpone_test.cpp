#include "app/window/postpone.h"
#include "guard/schedule.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The window's words follow the guard's length for each choice, including no choice yet.
TEST(PostponeWords, FollowTheGuardsLengthForEachChoice) {
    struct row {
        int index;
        std::int64_t seconds;
        const char* caption;
        const char* confirmation;
    };
    const row rows[] = {{0, 3600, "延时1小时", "已延时1小时"},
                        {1, 86400, "延时1天", "已延时1天"},
                        {-1, 86400, "延时1天", "已延时1天"}};
    for (const row& r : rows) {
        const vorn::postpone_length got = vorn::postpone_length_of(r.index);
        EXPECT_EQ(got.seconds, r.seconds) << r.index;
        EXPECT_EQ(got.seconds, vorn::postpone_seconds_of(r.index)) << r.index;
        EXPECT_STREQ(got.button_caption, r.caption) << r.index;
        EXPECT_STREQ(got.confirmation, r.confirmation) << r.index;
    }
}

}  // namespace
