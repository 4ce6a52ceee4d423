/*
 * Answers questions about the recorded history without writing to the database. Each public call
 * opens its own read-only connection through open_db, prepares its statements, binds values and
 * steps them through each_row; on any failure it keeps the reason in error_ and returns nullopt.
 * Day-level figures come from the days and day_outcomes summaries, while cycle lists and the CSV
 * export read the cycles table through read_cycle. day_cells and all_day_cells share
 * read_day_cells, which starts each guard it meets from empty_cells.
 */
#include "history/reader.h"

#include "history/csv.h"
#include "history/database.h"

#include <algorithm>
#include <utility>

namespace vorn::history {

namespace {

// Readers wait this long for a checkpoint's brief lock, never for the writer's transactions.
constexpr int reader_busy_ms = 2000;

// How far back the overview looks when choosing which guards to list: today and the 89 days before
// it.
constexpr std::int64_t overview_days = 90;

// A connection for one call; on failure the reason is kept in `error`.
connection open_db(const std::string& path, std::string& error) {
    opened o = open_for_reading(path, reader_busy_ms);
    // Cleared on success too, so a reason left by an earlier call does not linger.
    error = o.db ? std::string() : "cannot read " + path + ": " + o.error;
    return std::move(o.db);
}

std::string failure_text(sqlite3* db, int rc) {
    // The connection's message for its last error, falling back to the generic text of the code
    // when that message is empty.
    std::string why = sqlite3_errmsg(db);
    return why.empty() ? sqlite3_errstr(rc) : why;
}

// Steps a statement to its end, handing each row to `row`; SQLITE_DONE or the error.
template <class Row>
int each_row(statement& s, Row&& row) {
    int rc = SQLITE_ROW;
    while ((rc = s.step()) == SQLITE_ROW) row(s);
    // Reset even after an error, which also clears the bindings, so the statement can be bound and
    // stepped again; overview relies on this as it reuses days and span for every guard.
    s.reset();
    return rc;
}

// Reads two adjacent columns, first and first + 1; each query puts the cycle count before the
// healthy count.
uptime read_uptime(const statement& s, int first) {
    return {s.integer(first), s.integer(first + 1)};
}

}  // namespace

// Lists each guard that has a day summary in the last 90 days, in key order, with its 24-hour,
// 7-day and 30-day uptime and its restarts over 7 days. Guard ids are collected first; then, per
// guard, one days query yields all the day sums at once and the span query corrects the 24-hour
// figure.
std::optional<std::vector<overview_row>> reader::overview(std::int64_t now) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    const std::int64_t today = day_of(now);
    statement guards(db.get(),
                     "SELECT g.id, g.key FROM guards g WHERE EXISTS (SELECT 1 FROM days d"
                     " WHERE d.guard_id = g.id AND d.day BETWEEN ?1 AND ?2) ORDER BY g.key");
    // The last 24 hours are today's summary and the part of yesterday after this time of day.
    // That part is read from yesterday's cycles or, when that is shorter, taken as yesterday's
    // summary less its cycles up to this time of day: never more than half a day of cycles per
    // guard instead of a whole one.
    statement span(db.get(),
                   "SELECT count(*), coalesce(sum(level = 0), 0) FROM cycles"
                   " WHERE guard_id = ?1 AND time > ?2 AND time <= ?3");
    // One row carries every sum at once, each limited by its CASE to a part of the range; coalesce
    // turns an empty sum into 0.
    statement days(db.get(),
                   "SELECT coalesce(sum(cycles), 0), coalesce(sum(healthy), 0),"
                   " coalesce(sum(CASE WHEN day >= ?3 THEN cycles END), 0),"
                   " coalesce(sum(CASE WHEN day >= ?3 THEN healthy END), 0),"
                   " coalesce(sum(CASE WHEN day >= ?3 THEN restarts END), 0),"
                   " coalesce(sum(CASE WHEN day = ?4 THEN cycles END), 0),"
                   " coalesce(sum(CASE WHEN day = ?4 THEN healthy END), 0),"
                   " coalesce(sum(CASE WHEN day = ?4 - 1 THEN cycles END), 0),"
                   " coalesce(sum(CASE WHEN day = ?4 - 1 THEN healthy END), 0)"
                   " FROM days WHERE guard_id = ?1 AND day BETWEEN ?2 AND ?4");
    // A statement that failed to prepare keeps its rc; the connection's message says why.
    for (const statement* s : {&guards, &span, &days}) {
        if (!s->valid()) {
            error_ = failure_text(db.get(), s->rc());
            return std::nullopt;
        }
    }
    // Each guard's id is kept beside its row, since the later queries look guards up by id rather
    // than by key.
    std::vector<std::pair<std::int64_t, overview_row>> rows;
    guards.bind(1, today - overview_days + 1).bind(2, today);
    int rc = each_row(guards, [&](const statement& s) {
        overview_row row;
        row.guard = s.text(1);
        rows.emplace_back(s.integer(0), std::move(row));
    });
    for (auto& entry : rows) {
        // Named apart: clang before 16 cannot capture a structured binding in a lambda.
        const std::int64_t id = entry.first;
        overview_row& row = entry.second;
        // Also catches a failure of the guard query, which left its rc here before the loop began.
        if (rc != SQLITE_DONE) break;
        uptime today_up, yesterday_up;
        // today - 29 to today is 30 days, today - 6 starts the last 7, and ?4 - 1 in the query is
        // yesterday.
        days.bind(1, id).bind(2, today - 29).bind(3, today - 6).bind(4, today);
        rc = each_row(days, [&](const statement& s) {
            row.last_30d = read_uptime(s, 0);
            row.last_7d = read_uptime(s, 2);
            row.restarts_7d = s.integer(4);
            today_up = read_uptime(s, 5);
            yesterday_up = read_uptime(s, 7);
        });
        if (rc != SQLITE_DONE) break;
        // Also sets rc, which is checked after each use.
        const auto cycles_in = [&](std::int64_t after, std::int64_t up_to) {
            uptime u;
            span.bind(1, id).bind(2, after).bind(3, up_to);
            rc = each_row(span, [&](const statement& s) { u = read_uptime(s, 0); });
            return u;
        };
        // Today's cycles stamped later than now (the clock was put back) are not yet.
        const uptime later = cycles_in(now, day_start(today + 1) - 1);
        if (rc != SQLITE_DONE) break;
        // E.g. at 18:00 since_midnight is 64800, at least half a day, so yesterday's 6 hours after
        // 18:00 are counted directly; at 06:00 the 18 hours after yesterday 06:00 would be longer,
        // so the 6 hours up to it are counted and taken from yesterday's total.
        const std::int64_t since_midnight = now - day_start(today);
        uptime before;
        if (since_midnight >= seconds_per_day / 2) {
            before = cycles_in(now - seconds_per_day, day_start(today) - 1);
        } else {
            // The lower bound is one second before yesterday starts because the span query
            // excludes its lower end; a cycle at exactly now - 86400 falls in early and so outside
            // the last 24 hours.
            const uptime early = cycles_in(day_start(today - 1) - 1, now - seconds_per_day);
            before = {yesterday_up.cycles - early.cycles, yesterday_up.healthy - early.healthy};
        }
        if (rc != SQLITE_DONE) break;
        // Today's summary less the cycles stamped after now, plus the part of yesterday that lies
        // inside the 24 hours.
        row.last_24h = {today_up.cycles - later.cycles + before.cycles,
                        today_up.healthy - later.healthy + before.healthy};
    }
    // One check serves every query above, since each failure breaks out with its rc.
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    std::vector<overview_row> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
}

// Counts a guard's cycles with from <= time < to straight from the cycle rows; an unknown guard
// gives zero cycles, not a failure.
std::optional<uptime> reader::uptime_between(const std::string& guard, std::int64_t from,
                                             std::int64_t to) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    statement s(db.get(),
                "SELECT count(*), coalesce(sum(c.level = 0), 0) FROM cycles c"
                " JOIN guards g ON g.id = c.guard_id"
                " WHERE g.key = ?1 AND c.time >= ?2 AND c.time < ?3");
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    uptime u;
    s.bind(1, guard).bind(2, from).bind(3, to);
    const int rc = each_row(s, [&](const statement& row) { u = read_uptime(row, 0); });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    return u;
}

// Sums restarts from the day summaries over the last `days` days ending today, e.g. 7 covers today
// - 6 to today; 0 or less makes the range empty and gives 0.
std::optional<std::int64_t> reader::restarts(const std::string& guard, std::int64_t now, int days) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    statement s(db.get(),
                "SELECT coalesce(sum(d.restarts), 0) FROM days d JOIN guards g"
                " ON g.id = d.guard_id WHERE g.key = ?1 AND d.day BETWEEN ?2 AND ?3");
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    std::int64_t n = 0;
    s.bind(1, guard).bind(2, day_of(now) - days + 1).bind(3, day_of(now));
    const int rc = each_row(s, [&](const statement& row) { n = row.integer(0); });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    return n;
}

// A guard with no summary in range still gets a full row of empty cells, one per day (none when
// days is not positive).
std::optional<std::vector<day_cell>> reader::day_cells(const std::string& guard, std::int64_t now,
                                                       int days) {
    auto all = read_day_cells(&guard, now, days);
    if (!all) return std::nullopt;
    const auto found = all->find(guard);
    if (found != all->end()) return std::move(found->second);
    return empty_cells(now, days);
}

std::optional<std::map<std::string, std::vector<day_cell>>> reader::all_day_cells(std::int64_t now,
                                                                                  int days) {
    return read_day_cells(nullptr, now, days);
}

// Cells run oldest first from today - days + 1 to today, each holding only its day; e.g. days 3 on
// day 100 gives days 98, 99 and 100.
std::vector<day_cell> reader::empty_cells(std::int64_t now, int days) {
    const std::int64_t first = day_of(now) - days + 1;
    std::vector<day_cell> cells(static_cast<std::size_t>(std::max(days, 0)));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i].day = first + static_cast<std::int64_t>(i);
    }
    return cells;
}

// Fills cells from two queries, summary then outcomes, into a map keyed by guard key; a guard
// appears only once a row of its lands in range.
std::optional<std::map<std::string, std::vector<day_cell>>> reader::read_day_cells(
    const std::string* guard, std::int64_t now, int days) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    const std::int64_t today = day_of(now);
    const std::int64_t first = today - days + 1;
    // One guard, or all of them at once: one connection and two queries either way. The guard
    // is named in the SQL only as a placeholder, so its lookup uses the index. The guards lead
    // (CROSS JOIN keeps that order), so each one's days are a range of the primary key rather
    // than a scan of every day ever kept.
    const std::string which = guard == nullptr ? "?1 = ''" : "g.key = ?1";
    statement summary(db.get(),
                      "SELECT g.key, d.day, d.cycles, d.healthy, d.restarts, d.worst_level,"
                      " d.worst_outcome, d.worst_text, d.login_p50, d.login_p95, d.login_max"
                      " FROM guards g CROSS JOIN days d ON d.guard_id = g.id WHERE " +
                          which + " AND d.day BETWEEN ?2 AND ?3");
    statement outcomes(db.get(),
                       "SELECT g.key, o.day, o.outcome, o.outcome_text, o.level, o.cycles"
                       " FROM guards g CROSS JOIN day_outcomes o ON o.guard_id = g.id WHERE " +
                           which + " AND o.day BETWEEN ?2 AND ?3");
    for (const statement* s : {&summary, &outcomes}) {
        if (!s->valid()) {
            error_ = failure_text(db.get(), s->rc());
            return std::nullopt;
        }
    }
    std::map<std::string, std::vector<day_cell>> all;
    const auto cell_of = [&](const std::string& key, std::int64_t day) -> day_cell* {
        // Rows outside the window are skipped, so the index into the vector below stays within its
        // bounds.
        if (day < first || day > today) return nullptr;
        auto found = all.find(key);
        // A guard's vector is made on its first row with every day already present, so day - first
        // indexes it directly.
        if (found == all.end()) found = all.emplace(key, empty_cells(now, days)).first;
        return &found->second[static_cast<std::size_t>(day - first)];
    };
    const std::string one = guard == nullptr ? std::string() : *guard;
    summary.bind(1, one).bind(2, first).bind(3, today);
    int rc = each_row(summary, [&](const statement& s) {
        day_cell* cell = cell_of(s.text(0), s.integer(1));
        if (cell == nullptr) return;
        cell->cycles = s.integer(2);
        cell->healthy = s.integer(3);
        cell->restarts = s.integer(4);
        cell->worst = level_from_number(s.integer(5));
        cell->worst_outcome = s.text(6);
        cell->worst_text = s.text(7);
        cell->login_p50 = s.optional_integer(8);
        cell->login_p95 = s.optional_integer(9);
        cell->login_max = s.optional_integer(10);
    });
    // The outcomes query runs only when the summary query finished; the one rc then carries
    // whichever failure came first.
    if (rc == SQLITE_DONE) {
        outcomes.bind(1, one).bind(2, first).bind(3, today);
        rc = each_row(outcomes, [&](const statement& s) {
            day_cell* cell = cell_of(s.text(0), s.integer(1));
            if (cell == nullptr) return;
            cell->outcomes.push_back(
                {s.text(2), s.text(3), level_from_number(s.integer(4)), s.integer(5)});
        });
    }
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    // A day's outcomes worst first, then the most frequent: a few per cell, sorted here rather
    // than all of them at once by the query.
    for (auto& entry : all) {
        for (day_cell& cell : entry.second) {
            // E.g. a failed outcome of 1 cycle comes before a healthy one of 90; equal level and
            // count fall back to the order of the codes.
            std::sort(cell.outcomes.begin(), cell.outcomes.end(),
                      [](const outcome_count& a, const outcome_count& b) {
                          if (a.outcome_level != b.outcome_level)
                              return a.outcome_level > b.outcome_level;
                          if (a.cycles != b.cycles) return a.cycles > b.cycles;
                          return a.outcome < b.outcome;
                      });
        }
    }
    return all;
}

namespace {

// Shared column list: read_cycle reads these columns by position, so the two must change together.
constexpr const char* cycle_columns =
    "SELECT g.key, c.time, c.service, c.outcome, c.outcome_text, c.level, c.decided_by,"
    " c.reason, c.login_ms, c.checks, c.restarted FROM cycles c JOIN guards g"
    " ON g.id = c.guard_id";

cycle_record read_cycle(const statement& s) {
    cycle_record c;
    c.guard = s.text(0);
    c.time = s.integer(1);
    c.service = s.text(2);
    c.outcome = s.text(3);
    c.outcome_text = s.text(4);
    c.outcome_level = level_from_number(s.integer(5));
    c.decided_by = s.text(6);
    c.reason = s.text(7);
    c.login_ms = s.optional_integer(8);
    // A checks text that does not parse reads as no checks rather than failing the whole row.
    c.checks = checks_from_json(s.text(9)).value_or(std::vector<check_latency>{});
    c.restarted = s.integer(10) != 0;
    return c;
}

}  // namespace

// Cycles of one guard with from <= time < to, ordered by time and then row id, at most limit of
// them; when outcome codes are given, only cycles with those codes.
std::optional<std::vector<cycle_record>> reader::cycles(const std::string& guard, std::int64_t from,
                                                        std::int64_t to,
                                                        const std::vector<std::string>& outcomes,
                                                        std::int64_t limit) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    // One placeholder per outcome code asked for: the codes themselves are bound.
    std::string sql =
        std::string(cycle_columns) + " WHERE g.key = ?1 AND c.time >= ?2 AND c.time < ?3";
    if (!outcomes.empty()) {
        sql += " AND c.outcome IN (";
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // Outcome placeholders are numbered from ?5, after the four fixed ones: three codes
            // give ?5, ?6 and ?7.
            sql += (i > 0 ? ", ?" : "?") + std::to_string(i + 5);
        }
        sql += ")";
    }
    // SQLite reads a negative LIMIT as no limit at all.
    sql += " ORDER BY c.time, c.id LIMIT ?4";
    statement s(db.get(), sql);
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    s.bind(1, guard).bind(2, from).bind(3, to).bind(4, limit);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        s.bind(static_cast<int>(i) + 5, outcomes[i]);
    }
    std::vector<cycle_record> out;
    const int rc = each_row(s, [&](const statement& row) { out.push_back(read_cycle(row)); });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    return out;
}

// The count cycles just before time, found newest first and then reversed so the result reads
// oldest to newest; a negative count is bound as 0.
std::optional<std::vector<cycle_record>> reader::cycles_before(const std::string& guard,
                                                               std::int64_t time, int count) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    statement s(db.get(), std::string(cycle_columns) +
                              " WHERE g.key = ?1 AND c.time < ?2 ORDER BY c.time DESC, c.id DESC"
                              " LIMIT ?3");
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    s.bind(1, guard).bind(2, time).bind(3, std::int64_t{std::max(count, 0)});
    std::vector<cycle_record> out;
    const int rc = each_row(s, [&](const statement& row) { out.push_back(read_cycle(row)); });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// For each outcome code in from <= time < to: the text of its latest cycle, its worst level and
// its count, worst first, then most frequent, then by code.
std::optional<std::vector<outcome_count>> reader::outcome_counts(const std::string& guard,
                                                                 std::int64_t from,
                                                                 std::int64_t to) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    // The words of an outcome are those of its latest cycle.
    statement s(db.get(),
                "SELECT c.outcome, (SELECT l.outcome_text FROM cycles l WHERE l.guard_id ="
                " c.guard_id AND l.outcome = c.outcome AND l.time >= ?2 AND l.time < ?3"
                " ORDER BY l.time DESC, l.id DESC LIMIT 1), max(c.level), count(*)"
                " FROM cycles c JOIN guards g ON g.id = c.guard_id"
                " WHERE g.key = ?1 AND c.time >= ?2 AND c.time < ?3 GROUP BY c.outcome"
                " ORDER BY max(c.level) DESC, count(*) DESC, c.outcome");
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    s.bind(1, guard).bind(2, from).bind(3, to);
    std::vector<outcome_count> out;
    const int rc = each_row(s, [&](const statement& row) {
        out.push_back(
            {row.text(0), row.text(1), level_from_number(row.integer(2)), row.integer(3)});
    });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    return out;
}

// Keys of the guards that have a day summary between the two days inclusive, sorted by key.
std::optional<std::vector<std::string>> reader::guards_between(std::int64_t first_day,
                                                               std::int64_t last_day) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    statement s(db.get(),
                "SELECT g.key FROM guards g WHERE EXISTS (SELECT 1 FROM days d"
                " WHERE d.guard_id = g.id AND d.day BETWEEN ?1 AND ?2) ORDER BY g.key");
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    s.bind(1, first_day).bind(2, last_day);
    std::vector<std::string> out;
    const int rc = each_row(s, [&](const statement& row) { out.push_back(row.text(0)); });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    return out;
}

std::optional<day_totals> reader::totals(const std::string& guard, std::int64_t first_day,
                                         std::int64_t last_day) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    statement s(db.get(),
                "SELECT coalesce(sum(d.cycles), 0), coalesce(sum(d.healthy), 0),"
                " coalesce(sum(d.restarts), 0) FROM days d JOIN guards g ON g.id = d.guard_id"
                " WHERE g.key = ?1 AND d.day BETWEEN ?2 AND ?3");
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    s.bind(1, guard).bind(2, first_day).bind(3, last_day);
    day_totals t;
    const int rc = each_row(s, [&](const statement& row) {
        t.up = read_uptime(row, 0);
        t.restarts = row.integer(2);
    });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    return t;
}

// CSV of the cycles in from <= time < to, for one guard or, when guard is empty, for all guards;
// the header row is written even when no cycle matches.
std::optional<std::string> reader::export_csv(const std::string& guard, std::int64_t from,
                                              std::int64_t to) {
    connection db = open_db(path_, error_);
    if (!db) return std::nullopt;
    statement s(db.get(), std::string(cycle_columns) +
                              " WHERE (?1 = '' OR g.key = ?1) AND c.time >= ?2 AND c.time < ?3"
                              " ORDER BY c.time, c.id");
    if (!s.valid()) {
        error_ = failure_text(db.get(), s.rc());
        return std::nullopt;
    }
    // The header names follow the order of the fields written for each row below.
    std::string out = csv_row({"time", "guard", "service", "outcome", "outcome_text", "level",
                               "decided_by", "reason", "login_ms", "checks", "restarted"});
    s.bind(1, guard).bind(2, from).bind(3, to);
    // The checks column takes the stored JSON text as it is, not the parsed list, so a text that
    // does not parse is still exported.
    const int rc = each_row(s, [&](const statement& row) {
        const cycle_record c = read_cycle(row);
        // What came from outside (names, a server's words) is kept as text by spreadsheets.
        out += csv_row({format_time(c.time), spreadsheet_text(c.guard), spreadsheet_text(c.service),
                        spreadsheet_text(c.outcome), spreadsheet_text(c.outcome_text),
                        level_name(c.outcome_level), spreadsheet_text(c.decided_by),
                        spreadsheet_text(c.reason),
                        c.login_ms ? std::to_string(*c.login_ms) : std::string(),
                        spreadsheet_text(row.text(9)), c.restarted ? "yes" : "no"});
    });
    if (rc != SQLITE_DONE) {
        error_ = failure_text(db.get(), rc);
        return std::nullopt;
    }
    return out;
}

}  // namespace vorn::history
