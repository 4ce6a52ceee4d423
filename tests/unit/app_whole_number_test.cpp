#include "engine/whole_number.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(WholeNumberFromText, ConvertsLikeTheOperatorExpects) {
    struct row {
        const char16_t* text;
        std::int32_t expected;
    };
    const row rows[] = {
        {u"", 0},
        {u"22", 22},
        {u"  15", 15},
        {u"\t7", 7},
        {u"+3", 3},
        {u"-5", -5},
        {u"12abc", 12},
        {u"abc", 0},
        {u"- 4", 0},
        {u"1.5", 1},
        {u"007", 7},
        {u"2147483647", std::numeric_limits<std::int32_t>::max()},
        {u"2147483648", std::numeric_limits<std::int32_t>::max()},
        {u"99999999999999999999999", std::numeric_limits<std::int32_t>::max()},
        {u"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {u"-99999999999999999999999", std::numeric_limits<std::int32_t>::min()},
        {u"７", 0},  // full-width digits are not decimal digits here
    };
    for (const row& r : rows) {
        EXPECT_EQ(vorn::whole_number_from_text(QString::fromUtf16(r.text)), r.expected)
            << "text: " << QString::fromUtf16(r.text).toStdString();
    }
}

}  // namespace
