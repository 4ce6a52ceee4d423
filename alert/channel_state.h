#pragma once

#include "alert/queue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// What the operator needs to know about one channel: how its last attempt went, what still waits
// for it and what the service said when it last refused.
struct channel_state {
    std::string channel_id;
    std::size_t pending = 0;             // alerts waiting for it
    std::int64_t last_delivered_at = 0;  // on the queue's clock; 0 when none is known
    std::int64_t last_failed_at = 0;
    bool failing = false;  // its latest attempt failed
    std::string last_error;

    bool operator==(const channel_state&) const = default;
};

// One state per channel the queue knows of (a waiting alert or a record), in the order the
// records were made, then the order their alerts were queued. A file from before the records
// still says which channels failed: an entry with failed attempts failed its latest one, at
// retry_pause(failures) before its next attempt, as mark_failed set it.
std::vector<channel_state> channel_states(const std::vector<queued_alert>& entries,
                                          const std::vector<channel_record>& records);
std::vector<channel_state> channel_states(const alert_queue& queue);

// The state of `channel_id`, or nullptr when the queue knows nothing of it.
const channel_state* state_of(const std::vector<channel_state>& states,
                              std::string_view channel_id);

// The channels failing in `now` that were not in `before`: unknown then, delivering then, or
// delivered something in between (a new run of failures). Ids in the order of `now`.
std::vector<std::string> started_failing(const std::vector<channel_state>& before,
                                         const std::vector<channel_state>& now);

}  // namespace vorn
