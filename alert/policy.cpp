#include "alert/policy.h"

#include "alert/redact.h"
#include "alert/text.h"

namespace vorn {

std::optional<alert_kind> decide_alert(outcome_memory& memory, bool success, std::int64_t now,
                                       const alert_rules& rules) {
    const std::optional<bool> previous = memory.last_success;
    memory.last_success = success;
    // A clock set back would otherwise hold the next reminder until it caught up again.
    if (memory.last_alert_at && *memory.last_alert_at > now) memory.last_alert_at = now;

    std::optional<alert_kind> kind;
    if (success) {
        if (previous == false) kind = alert_kind::recovery;
    } else if (previous != false) {
        kind = alert_kind::failure;
    } else if (rules.reminder_hours > 0 && memory.last_alert_at &&
               now - *memory.last_alert_at >= std::int64_t{rules.reminder_hours} * 3600) {
        kind = alert_kind::reminder;
    }

    if (kind == alert_kind::failure || kind == alert_kind::reminder) memory.last_alert_at = now;
    if (kind == alert_kind::recovery) memory.last_alert_at.reset();
    if (kind && now < rules.muted_until) return std::nullopt;
    return kind;
}

alert compose_alert(alert_kind kind, const alert_facts& facts,
                    const std::vector<std::string>& secrets) {
    const auto clean = [&secrets](const std::string& text, std::size_t max_bytes) {
        return one_line(scrub(text, secrets), max_bytes);
    };
    alert a;
    a.kind = kind;
    a.server = clean(facts.server, 200);
    a.service = clean(facts.service, 200);
    a.outcome = clean(facts.outcome, 100);
    a.time = clean(facts.time, 100);
    a.reason = clean(facts.reason, 600);

    const char* label = "【故障】";
    switch (kind) {
        case alert_kind::failure:
            break;
        case alert_kind::recovery:
            label = "【恢复】";
            break;
        case alert_kind::reminder:
            label = "【仍未恢复】";
            break;
        case alert_kind::test:
            label = "【测试】";
            break;
    }
    // A test sent before any server is typed names none; the line says so rather than stop short.
    const std::string server_line =
        "服务器：" + (a.server.empty() ? std::string("（未填写）") : a.server);
    if (kind == alert_kind::test) {
        a.summary = std::string(label) + " vorn-guard 告警通道测试";
        a.body =
            "这是一条测试消息，收到即说明此告警通道可用。\n" + server_line + "\n时间：" + a.time;
        return a;
    }
    const std::string headline = clean(facts.headline, 100);
    const std::string shown_label =
        headline.empty() ? std::string(label) : std::string(label) + headline + "：";
    a.summary = shown_label + " " + a.service + " @ " + a.server + ": " + a.outcome;
    a.body = server_line + "\n服务：" + a.service + "\n结果：" + a.outcome + "\n时间：" + a.time;
    if (!a.reason.empty()) a.body += "\n原因：" + a.reason;
    for (const std::string& line : facts.details) a.body += "\n" + clean(line, 600);
    std::vector<std::string> status;
    std::vector<std::string> journal;
    std::size_t bytes = 0;
    for (const std::string& line : facts.status_lines) {
        status.push_back(clean(line, 300));
        bytes += status.back().size() + 1;
    }
    for (const std::string& line : facts.journal_lines) {
        journal.push_back(clean(line, 300));
        bytes += journal.back().size() + 1;
    }
    while (bytes > alert_evidence_bytes && !journal.empty()) {
        bytes -= journal.front().size() + 1;
        journal.erase(journal.begin());
    }
    while (bytes > alert_evidence_bytes && !status.empty()) {
        bytes -= status.back().size() + 1;
        status.pop_back();
    }
    if (!status.empty()) {
        a.body += "\n服务器上的状态（systemctl status）：";
        for (const std::string& line : status) a.body += "\n" + line;
    }
    if (!journal.empty()) {
        a.body += "\n服务器上的日志（journalctl）：";
        for (const std::string& line : journal) a.body += "\n" + line;
    }
    return a;
}

}  // namespace vorn
