#include "alert/channel_state.h"

#include <algorithm>

namespace vorn {
namespace {

channel_state& state_for(std::vector<channel_state>& states, const std::string& id) {
    const auto it = std::find_if(states.begin(), states.end(),
                                 [&id](const channel_state& s) { return s.channel_id == id; });
    if (it != states.end()) return *it;
    channel_state& fresh = states.emplace_back();
    fresh.channel_id = id;
    return fresh;
}

}  // namespace

std::vector<channel_state> channel_states(const std::vector<queued_alert>& entries,
                                          const std::vector<channel_record>& records) {
    std::vector<channel_state> states;
    for (const channel_record& r : records) {
        channel_state& s = state_for(states, r.channel_id);
        s.last_delivered_at = r.last_delivered_at;
        s.last_failed_at = r.last_failed_at;
        s.failing = r.last_failed;
        s.last_error = r.last_error;
    }
    const std::size_t recorded = states.size();
    for (const queued_alert& e : entries) {
        const bool has_record =
            std::any_of(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(recorded),
                        [&e](const channel_state& s) { return s.channel_id == e.channel_id; });
        channel_state& s = state_for(states, e.channel_id);
        ++s.pending;
        if (has_record || e.failures == 0) continue;
        // Only an older file's entries speak for a channel without a record.
        s.failing = true;
        s.last_failed_at = std::max(s.last_failed_at, e.next_attempt_at - retry_pause(e.failures));
    }
    return states;
}

std::vector<channel_state> channel_states(const alert_queue& queue) {
    return channel_states(queue.entries(), queue.records());
}

const channel_state* state_of(const std::vector<channel_state>& states,
                              std::string_view channel_id) {
    const auto it =
        std::find_if(states.begin(), states.end(),
                     [channel_id](const channel_state& s) { return s.channel_id == channel_id; });
    return it == states.end() ? nullptr : &*it;
}

std::vector<std::string> started_failing(const std::vector<channel_state>& before,
                                         const std::vector<channel_state>& now) {
    std::vector<std::string> ids;
    for (const channel_state& s : now) {
        if (!s.failing) continue;
        const channel_state* then = state_of(before, s.channel_id);
        if (then == nullptr || !then->failing || then->last_delivered_at != s.last_delivered_at) {
            ids.push_back(s.channel_id);
        }
    }
    return ids;
}

}  // namespace vorn
