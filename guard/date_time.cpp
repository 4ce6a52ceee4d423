#include "guard/date_time.h"

#include <cstdio>

namespace vorn {
namespace {

struct civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar (Howard Hinnant's algorithm), so
// no time-zone database or locale is involved.
civil to_civil(date_time t) {
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const std::int64_t secs = t - days * 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y,
            m,
            d,
            static_cast<unsigned>(secs / 3600),
            static_cast<unsigned>(secs % 3600 / 60),
            static_cast<unsigned>(secs % 60)};
}

}  // namespace

std::string format_clock(date_time t) {
    const civil c = to_civil(t);
    char text[8];
    std::snprintf(text, sizeof text, "%02u:%02u", c.hour, c.minute);
    return text;
}

std::string format_date_time(date_time t) {
    const civil c = to_civil(t);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u:%02u",
                  static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    return text;
}

}  // namespace vorn
