#include "app/window/postpone.h"

#include "guard/schedule.h"

namespace vorn {

postpone_length postpone_length_of(int index) {
    const std::int64_t seconds = postpone_seconds_of(index);
    if (seconds == 3600) return {seconds, "延时1小时", "已延时1小时"};
    return {seconds, "延时1天", "已延时1天"};
}

}  // namespace vorn
