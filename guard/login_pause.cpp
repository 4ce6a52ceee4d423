// When refused logins stop the guard, and the words a result is told in.

#include "guard/guard_cycle.h"

namespace vorn {

bool brought_back(const cycle_result& result) {
    return result.end == cycle_end::restarted && result.count == 0;
}

int refused_logins_after(int before, const cycle_result& result) {
    // Only a refusal in a row counts; any other ending, a network failure included, starts over.
    return result.login_refused ? before + 1 : 0;
}

std::string outcome_text(const cycle_result& result, bool paused) {
    if (paused) return "登录被拒，守护已暂停";
    if (brought_back(result)) return "服务曾停止，已拉起";
    // With checks, a restart says which check called for it.
    if (result.end == cycle_end::restarted && !result.trigger.empty()) {
        return "已重启（检查 " + result.trigger + "）";
    }
    return outcome_text(result.end);
}

std::string outcome_label_text(const cycle_result& result, bool paused) {
    // The footer's label has room for a few words after the clock; the whole sentence is in its
    // tool tip and the log.
    if (paused) return "被拒·已暂停";
    if (brought_back(result)) return "已拉起";
    return outcome_text(result.end);
}

}  // namespace vorn
