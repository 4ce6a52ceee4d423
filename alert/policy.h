#pragma once

#include "alert/alert.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

// What the alert policy remembers between outcomes of one guard run.
struct outcome_memory {
    std::optional<bool> last_success;           // nullopt before the first outcome after Start
    std::optional<std::int64_t> last_alert_at;  // when the last failure or reminder fell due
};

struct alert_rules {
    int reminder_hours = 0;  // a reminder every so many hours while the failure lasts; 0: none
    std::int64_t muted_until = 0;  // alerts falling due before this time are not sent
};

// Which alert the outcome `success` at `now` (seconds) calls for, and updates `memory`:
// a failure when the outcome turns to failure (the first outcome after Start included), a
// recovery when it turns back, a reminder when the failure has lasted reminder_hours since the
// last alert. A muted alert is not sent, but counts as sent: the reminders keep their rhythm
// and a later recovery still says so.
std::optional<alert_kind> decide_alert(outcome_memory& memory, bool success, std::int64_t now,
                                       const alert_rules& rules);

// What the log knows about the cycle an alert is about.
struct alert_facts {
    std::string server;   // the host the cycle reached
    std::string service;  // the catalogue's name
    std::string outcome;  // outcome_text of the ending
    std::string time;     // the ending's date-time as the log writes it
    std::string reason;   // the log's reason; empty on success
    // What the server said of the unit when a check failed: the head of `systemctl status` and
    // the last lines of its journal, as the server gave them.
    std::vector<std::string> status_lines{};
    std::vector<std::string> journal_lines{};
    // The restart rules' own headline ("需要人工处理"), said in place of the kind's label; and
    // lines below the reason (the last restarts, for an alert that asks for a person).
    std::string headline{};
    std::vector<std::string> details{};
};

// The bytes of server lines an alert carries at most: room for them and the lines above within
// the smallest chat robot's limit. The journal's oldest lines go first, then the status's last.
inline constexpr std::size_t alert_evidence_bytes = 1200;

// The alert's text (Chinese, like the window): a summary line naming the kind, service, server
// and outcome, then one line each for server ("（未填写）" without one), service, outcome, time
// and reason, then the details, then the server's status and journal lines under headings of
// their own. A headline follows the kind's label. Each value is
// made one line, and every occurrence of a string in `secrets` (the SSH password, say) is
// blotted out, so nothing the caller knows to be secret can reach a channel.
alert compose_alert(alert_kind kind, const alert_facts& facts,
                    const std::vector<std::string>& secrets = {});

}  // namespace vorn
