#pragma once

#include "alert/channel.h"
#include "alert/delivery.h"
#include "alert/queue.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

// The channel configured under an id now (secrets filled in), or nullopt when there is none.
using channel_lookup = std::function<std::optional<channel>(const std::string& id)>;
// One attempt through one channel; deliver() with the app's options, or a fake in tests.
using alert_sender = std::function<delivery_result(const alert&, const channel&)>;

// Sends every alert that is due, once each, and records the outcome in the queue: delivered
// ones leave it, failed ones wait for their next attempt, ones whose channel is gone or
// disabled are dropped; the queue records each channel's last delivery and failure, and forgets
// the record of a channel that is no longer configured. Returns a log line for every delivery,
// failure and drop. Blocks for as long as the attempts take: call it on a worker thread. When
// another call is already sending from the same queue, returns at once with nothing.
std::vector<std::string> deliver_due(alert_queue& queue, const channel_lookup& lookup,
                                     const alert_sender& send);

}  // namespace vorn
