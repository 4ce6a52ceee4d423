#include "alert/dispatch.h"

#include "alert/text.h"

#include <algorithm>

namespace vorn {
namespace {

std::string pause_text(std::int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds / 3600) + " h";
}

void append(std::vector<std::string>& to, std::vector<std::string> lines) {
    for (std::string& line : lines) to.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> deliver_due(alert_queue& queue, const channel_lookup& lookup,
                                     const alert_sender& send) {
    std::vector<std::string> lines;
    const std::unique_lock<std::mutex> sending = queue.try_begin_sending();
    if (!sending.owns_lock()) return lines;
    for (const queued_alert& entry : queue.due()) {
        const std::optional<channel> target = lookup(entry.channel_id);
        if (!target || !target->enabled) {
            lines.push_back(std::string(kind_name(entry.message.kind)) + " alert \"" +
                            one_line(entry.message.summary, 120) + "\" dropped: channel #" +
                            entry.channel_id +
                            (target ? " is disabled" : " is no longer configured"));
            append(lines, queue.remove(entry.number));
            continue;
        }
        delivery_result result = send(entry.message, *target);
        if (result.delivered) {
            lines.push_back(std::move(result.line));
            append(lines, queue.delivered(entry.number));
        } else {
            const int failures = std::min(entry.failures + 1, alert_queue::most_failures);
            lines.push_back(result.line + "; attempt " + std::to_string(failures) + ", next in " +
                            pause_text(retry_pause(failures)));
            append(lines, queue.mark_failed(entry.number, result.answer));
        }
    }
    // A channel removed since keeps no record: a new one may get its id.
    for (const channel_record& record : queue.records()) {
        if (!lookup(record.channel_id)) append(lines, queue.forget_channel(record.channel_id));
    }
    return lines;
}

}  // namespace vorn
