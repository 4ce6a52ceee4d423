#pragma once

// A history database as 200 busy guards leave it after more than a year: the benchmarks of the
// overview read it.

#include "history/database.h"
#include "history/store.h"

#include <cstdint>
#include <string>

namespace vorn::bench {

inline std::string guard_name(int n) {
    return "/home/ops/.config/vorn-guard/guard-" + std::to_string(n) + ".ini";
}

// `guards` guards (guard_name(1) ...) with 401 day summaries each up to the day of `now`, a
// failing day every eleventh, and a cycle a minute over the last 24 hours, written straight into
// the tables. Empty when done, or why not.
inline std::string fill_overview_history(const std::string& path, std::int64_t now, int guards) {
    using namespace vorn::history;
    constexpr std::int64_t day = seconds_per_day;
    const std::int64_t today = day_of(now);
    {
        store_options o;
        o.now = [now] { return now; };
        store s(path, o);
        if (!s.flush()) return "cannot create " + path;
    }
    opened w = open_for_writing(path, 1000);
    if (!w.db) return "cannot set up " + path + ": " + w.error;
    sqlite3* db = w.db.get();
    execute(db, "BEGIN");
    statement guard(db, "INSERT INTO guards (id, key) VALUES (?1, ?2)");
    statement summary(db,
                      "INSERT INTO days (guard_id, day, cycles, healthy, restarts, login_p50,"
                      " login_p95, login_max, worst_level, worst_outcome, worst_text, worst_time)"
                      " VALUES (?1, ?2, 1440, ?3, ?4, 45, 180, 900, ?5, ?6, ?7, ?8)");
    statement outcome(db,
                      "INSERT INTO day_outcomes (guard_id, day, outcome, outcome_text, level,"
                      " cycles) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    statement cycle(db,
                    "INSERT INTO cycles (guard_id, time, service, outcome, outcome_text, level,"
                    " decided_by, reason, login_ms, checks, restarted) VALUES (?1, ?2, 'nginx',"
                    " 'restarted', '已重启', 0, 'is-active', '', 40, '[]', 1)");
    for (int g = 1; g <= guards; ++g) {
        guard.bind(1, std::int64_t{g}).bind(2, guard_name(g)).run();
        for (std::int64_t d = today - 400; d <= today; ++d) {
            const std::int64_t failed = (d + g) % 11 == 0 ? 3 : 0;
            summary.bind(1, std::int64_t{g})
                .bind(2, d)
                .bind(3, 1440 - failed)
                .bind(4, 1440 - failed)
                .bind(5, std::int64_t{failed ? 2 : 0})
                .bind(6, failed ? "connection_failed" : "restarted")
                .bind(7, failed ? "连接失败" : "已重启")
                .bind(8, d * day + 600)
                .run();
            outcome.bind(1, std::int64_t{g}).bind(2, d).bind(3, "restarted").bind(4, "已重启");
            outcome.bind(5, std::int64_t{0}).bind(6, 1440 - failed).run();
            if (failed) {
                outcome.bind(1, std::int64_t{g}).bind(2, d).bind(3, "connection_failed");
                outcome.bind(4, "连接失败").bind(5, std::int64_t{2}).bind(6, failed).run();
            }
        }
        for (std::int64_t t = now - day; t < now; t += 60) {
            cycle.bind(1, std::int64_t{g}).bind(2, t).run();
        }
    }
    if (execute(db, "COMMIT") != SQLITE_OK) return "cannot write " + path;
    return {};
}

}  // namespace vorn::bench
