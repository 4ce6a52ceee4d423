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

postpone_length postpone_length_of(int index) {
    if (index == 0) return {3600, "延时1小时", "已延时1小时"};
    return {24 * 3600, "延时1天", "已延时1天"};
}

}  // namespace vorn
