// When refused logins stop the guard, and what the footer then says.

#include "guard/guard_cycle.h"

namespace vorn {

int refused_logins_after(int before, const cycle_result& result) {
    // Only a refusal in a row counts; any other ending, a network failure included, starts over.
    return result.login_refused ? before + 1 : 0;
}

std::string outcome_text(const cycle_result& result) {
    if (result.guard_paused) return "登录被拒，守护已暂停";
    return outcome_text(result.end);
}

}  // namespace vorn
