#include "guard/schedule.h"

namespace vorn {

std::string countdown_text(std::int64_t total) {
    const std::int64_t days = total / 86400;
    std::int64_t r = total - days * 86400;
    const std::int64_t hours = r / 3600;
    r -= hours * 3600;
    const std::int64_t minutes = r / 60;
    const std::int64_t seconds = r - minutes * 60;
    return "下一次检查：" + std::to_string(days) + "天" + std::to_string(hours) + "时" +
           std::to_string(minutes) + "分" + std::to_string(seconds) + "秒";
}

date_time next_check_after(date_time from, std::int32_t interval_minutes) {
    return from + std::int64_t{interval_minutes} * 60;
}

std::int64_t postpone_seconds_of(int index) { return index == 0 ? 3600 : 24 * 3600; }

}  // namespace vorn
