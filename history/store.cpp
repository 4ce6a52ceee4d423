/*
 * Writes cycle records into the history database on a thread of its own. record() queues cycles
 * under a mutex, dropping the oldest once most_waiting are waiting. run() swaps the queue out,
 * hands it to the writer and lets it take one turn: open the database if needed, write up to
 * cycles_per_transaction cycles in one transaction while updating the day summaries and outcome
 * counts, and prune old rows in bounded runs once a day. A failed write closes the connection and
 * waits retry_after before trying again, while a damaged file is renamed aside and a new one
 * started. flush() asks for a turn and waits for one that ends with nothing left to do.
 */
#include "history/store.h"

#include "history/database.h"
#include "history/latency_histogram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>

namespace vorn::history {

namespace {

// Caps one write transaction, so a long backlog is written across several turns, with pruning and
// new arrivals getting their share in between.
constexpr std::size_t cycles_per_transaction = 1000;

// A day's summary while a batch adds to it.
struct day_row {
    std::int64_t cycles = 0;
    std::int64_t healthy = 0;
    std::int64_t restarts = 0;
    // Login latencies, loaded from and saved back to the day's row, so later batches of the same
    // day add to the same percentiles.
    latency_histogram logins;
    // The integer value of a level; a larger value counts as worse in the comparison in
    // write_some.
    std::int64_t worst_level = 0;
    std::string worst_outcome;
    std::string worst_text;
    // Time of the cycle that set the worst outcome, used to prefer the latest among equally bad
    // ones.
    std::int64_t worst_time = 0;
};

struct prepared {
    // Prepared once per connection and reused for each cycle. Adding a known guard does nothing,
    // and its id is then read with select_guard. count_outcome counts one cycle per guard, day and
    // outcome, keeping the latest text and level. put_day replaces the day's whole row, which is
    // why write_some loads that row first.
    explicit prepared(sqlite3* db)
        : insert_guard(db, "INSERT INTO guards (key) VALUES (?1) ON CONFLICT (key) DO NOTHING"),
          select_guard(db, "SELECT id FROM guards WHERE key = ?1"),
          insert_cycle(db,
                       "INSERT INTO cycles (guard_id, time, service, outcome, outcome_text, level,"
                       " decided_by, reason, login_ms, checks, restarted)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
          count_outcome(db,
                        "INSERT INTO day_outcomes (guard_id, day, outcome, outcome_text, level,"
                        " cycles) VALUES (?1, ?2, ?3, ?4, ?5, 1)"
                        " ON CONFLICT (guard_id, day, outcome) DO UPDATE SET cycles = cycles + 1,"
                        " outcome_text = excluded.outcome_text, level = excluded.level"),
          select_day(db,
                     "SELECT cycles, healthy, restarts, login_histogram, worst_level,"
                     " worst_outcome, worst_text, worst_time FROM days"
                     " WHERE guard_id = ?1 AND day = ?2"),
          put_day(db,
                  "INSERT OR REPLACE INTO days (guard_id, day, cycles, healthy, restarts,"
                  " login_p50, login_p95, login_max, login_histogram, worst_level,"
                  " worst_outcome, worst_text, worst_time)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)") {}

    // The first statement that did not prepare, or SQLITE_OK.
    int rc() const {
        for (const statement* s :
             {&insert_guard, &select_guard, &insert_cycle, &count_outcome, &select_day, &put_day}) {
            if (!s->valid()) return s->rc();
        }
        return SQLITE_OK;
    }

    statement insert_guard, select_guard, insert_cycle, count_outcome, select_day, put_day;
};

bool exists(const std::string& path) {
    struct stat st;
    // lstat counts a path as present even when it is a symbolic link whose target is missing.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Holds all of the writing thread's state; it lives inside run(), so only that thread touches it
// and it needs no lock.
struct store::writer {
    writer(std::string path, const store_options& options) : path(std::move(path)), o(options) {}

    ~writer() { close(); }

    std::string path;
    // Refers to the store's options_, which outlive the writer because the destructor joins the
    // thread that owns it.
    const store_options& o;
    connection db;
    std::unique_ptr<prepared> statements;  // finalized before the connection closes
    // Guard key to row id, valid only for the current connection's file; cleared whenever that
    // connection closes or a transaction rolls back.
    std::unordered_map<std::string, std::int64_t> guard_ids;
    // Cycles taken from record() but not yet written, oldest first.
    std::deque<cycle_record> pending;
    std::size_t lost = 0;       // dropped while failing, said when writing works again
    bool failing = false;       // the last attempt failed: the next waits for retry_at
    bool said_failure = false;  // a failure was said and writing has not worked since
    std::chrono::steady_clock::time_point retry_at{};
    std::optional<std::int64_t> pruned_day;  // the day of the last finished pruning
    bool prune_left = false;                 // a bounded run stopped before the end

    std::int64_t today() const { return day_of(o.now()); }

    // Pruning is due only with an open connection: when the last finished run was on an earlier
    // day, or the last run stopped on its budget.
    bool prune_due() const { return db && (prune_left || pruned_day != today()); }

    // Whether the thread should come back at once rather than wait.
    bool busy() const { return !failing && (!pending.empty() || prune_due()); }
    bool idle() const { return !failing && pending.empty() && !prune_due(); }

    // While failing, the thread sleeps until retry_at; with work waiting it comes back at once;
    // otherwise it wakes each minute.
    std::chrono::steady_clock::time_point next_wake() const {
        const auto now = std::chrono::steady_clock::now();
        if (failing) return retry_at;
        if (busy()) return now;
        // Looks at the calendar now and then, so pruning follows the day.
        return now + std::chrono::minutes(1);
    }

    // Keeps the same bound as record(): once most_waiting cycles are pending, the oldest one goes
    // and is counted as lost.
    void take(std::deque<cycle_record>& incoming, std::size_t dropped) {
        lost += dropped;
        while (!incoming.empty()) {
            if (pending.size() >= o.most_waiting) {
                pending.pop_front();
                ++lost;
            }
            pending.push_back(std::move(incoming.front()));
            incoming.pop_front();
        }
    }

    void say(const std::string& line) {
        if (o.report) o.report(line);
    }

    void close() {
        statements.reset();
        db.reset();
        // Guard ids belong to the file just closed, so they are forgotten with it.
        guard_ids.clear();
    }

    void fail(const std::string& why) {
        close();
        // Only the first failure of a failing stretch is reported; the retries stay quiet until
        // recovered() runs.
        if (!said_failure) {
            say("history: cannot write " + path + ": " + why +
                "; cycles wait in memory and are written when it works again");
            said_failure = true;
        }
        failing = true;
        retry_at = std::chrono::steady_clock::now() + o.retry_after;
    }

    void recovered() {
        // Silent unless a failure was reported; it then also reports how many cycles were dropped
        // meanwhile.
        if (!said_failure) return;
        said_failure = false;
        std::string line = "history: writing to " + path + " again";
        if (lost > 0) line += "; " + std::to_string(lost) + " cycles were dropped meanwhile";
        lost = 0;
        say(line);
    }

    // Renames a damaged file (and its WAL) out of the way; false with a line when it cannot.
    bool move_aside(const std::string& why) {
        close();
        // The name carries the current time; a numbered suffix from 2 on avoids any file or WAL
        // that already has the name.
        const std::string base = path + ".corrupt-" + format_time_compact(o.now());
        std::string aside = base;
        for (int n = 2; exists(aside) || exists(aside + "-wal"); ++n) {
            aside = base + "-" + std::to_string(n);
        }
        if (std::rename(path.c_str(), aside.c_str()) != 0) {
            fail("it is damaged (" + why + ") and cannot be moved aside: " + std::strerror(errno));
            return false;
        }
        // The WAL is renamed along with the file and the -shm file removed; neither result is
        // checked, and only the main rename decides the outcome.
        std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
        std::remove((path + "-shm").c_str());
        say("history: " + path + " was damaged (" + why + "); moved it to " + aside +
            " and started a new one");
        return true;
    }

    bool open() {
        // Runs at most twice: the second attempt follows only a damaged file moved aside on the
        // first.
        for (int attempt = 0;; ++attempt) {
            opened file = open_for_writing(path, static_cast<int>(o.busy_timeout.count()));
            int rc = file.rc;
            std::string why = file.error;
            if (file.db) {
                db = std::move(file.db);
                statements = std::make_unique<prepared>(db.get());
                // Statements that fail to prepare count as a failed open, and the connection's
                // message becomes the reason.
                if ((rc = statements->rc()) == SQLITE_OK) return true;
                why = sqlite3_errmsg(db.get());
            }
            // Once: a fresh file that fails the same way is not moved aside again.
            if (is_corruption(rc) && attempt == 0) {
                if (!move_aside(why)) return false;
                continue;
            }
            fail(why);
            return false;
        }
    }

    // The failure of the step that returned rc, with the transaction rolled back.
    std::string failed_step(int rc) {
        // The message is read before the rollback, which would set its own; the rollback runs only
        // while a transaction is open.
        std::string why = sqlite3_errmsg(db.get());
        if (why.empty()) why = sqlite3_errstr(rc);
        if (!sqlite3_get_autocommit(db.get())) execute(db.get(), "ROLLBACK");
        guard_ids.clear();  // ids inserted in the rolled back transaction are gone
        return why;
    }

    // Reports the step result through rc, SQLITE_DONE on success, and caches each id it reads.
    std::optional<std::int64_t> guard_id(const std::string& key, int& rc) {
        if (const auto found = guard_ids.find(key); found != guard_ids.end()) return found->second;
        prepared& s = *statements;
        if ((rc = s.insert_guard.bind(1, key).run()) != SQLITE_DONE) return std::nullopt;
        s.select_guard.bind(1, key);
        rc = s.select_guard.step();
        if (rc != SQLITE_ROW) {
            s.select_guard.reset();
            return std::nullopt;
        }
        const std::int64_t id = s.select_guard.integer(0);
        s.select_guard.reset();
        rc = SQLITE_DONE;
        guard_ids.emplace(key, id);
        return id;
    }

    int load_day(std::int64_t guard, std::int64_t day, day_row& row) {
        statement& s = statements->select_day;
        s.bind(1, guard).bind(2, day);
        const int rc = s.step();
        if (rc == SQLITE_ROW) {
            row.cycles = s.integer(0);
            row.healthy = s.integer(1);
            row.restarts = s.integer(2);
            row.logins = latency_histogram::decode(s.text(3));
            row.worst_level = s.integer(4);
            row.worst_outcome = s.text(5);
            row.worst_text = s.text(6);
            row.worst_time = s.integer(7);
        }
        s.reset();
        // A day without a row leaves `row` at its defaults and still counts as success.
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_DONE : rc;
    }

    int store_day(std::int64_t guard, std::int64_t day, const day_row& row) {
        // Stores the p50, p95 and maximum derived from the histogram, together with the encoded
        // histogram itself.
        return statements->put_day.bind(1, guard)
            .bind(2, day)
            .bind(3, row.cycles)
            .bind(4, row.healthy)
            .bind(5, row.restarts)
            .bind(6, row.logins.percentile(50))
            .bind(7, row.logins.percentile(95))
            .bind(8, row.logins.max())
            .bind_blob(9, row.logins.encode())
            .bind(10, row.worst_level)
            .bind(11, row.worst_outcome)
            .bind(12, row.worst_text)
            .bind(13, row.worst_time)
            .run();
    }

    // Writes the cycle row and then bumps its outcome count; both belong to the caller's open
    // transaction.
    int insert(const cycle_record& c, std::int64_t guard) {
        const auto level_value = static_cast<std::int64_t>(c.outcome_level);
        prepared& s = *statements;
        int rc = s.insert_cycle.bind(1, guard)
                     .bind(2, c.time)
                     .bind(3, c.service)
                     .bind(4, c.outcome)
                     .bind(5, c.outcome_text)
                     .bind(6, level_value)
                     .bind(7, c.decided_by)
                     .bind(8, c.reason)
                     .bind(9, c.login_ms)
                     .bind(10, checks_json(c.checks))
                     .bind(11, std::int64_t{c.restarted ? 1 : 0})
                     .run();
        if (rc != SQLITE_DONE) return rc;
        return s.count_outcome.bind(1, guard)
            .bind(2, day_of(c.time))
            .bind(3, c.outcome)
            .bind(4, c.outcome_text)
            .bind(5, level_value)
            .run();
    }

    // Writes up to one transaction's worth of the waiting cycles; how many it wrote.
    std::size_t write_some() {
        const std::int64_t oldest_day = today() - cycle_days_kept;
        const std::size_t n = std::min(pending.size(), cycles_per_transaction);
        // Takes the write lock at the start, so the whole batch either commits or is rolled back.
        int rc = execute(db.get(), "BEGIN IMMEDIATE");
        // Summaries of each (guard, day) the batch touches, loaded once from the database and
        // written back after the loop.
        std::map<std::pair<std::int64_t, std::int64_t>, day_row> days;
        for (std::size_t i = 0; rc == SQLITE_OK && i < n; ++i) {
            const cycle_record& c = pending[i];
            const std::int64_t day = day_of(c.time);
            if (day < oldest_day) continue;  // pruning would remove it at once
            const std::optional<std::int64_t> guard = guard_id(c.guard, rc);
            if (!guard) break;
            if ((rc = insert(c, *guard)) != SQLITE_DONE) break;
            // Steps finish with SQLITE_DONE, so rc is set back to SQLITE_OK to keep the loop
            // going.
            rc = SQLITE_OK;
            const auto key = std::make_pair(*guard, day);
            auto found = days.find(key);
            if (found == days.end()) {
                found = days.emplace(key, day_row{}).first;
                if ((rc = load_day(*guard, day, found->second)) != SQLITE_DONE) break;
                rc = SQLITE_OK;
            }
            day_row& row = found->second;
            const auto level_value = static_cast<std::int64_t>(c.outcome_level);
            // The worst outcome of the day; among equally bad ones, the latest.
            if (row.cycles == 0 || level_value > row.worst_level ||
                (level_value == row.worst_level && c.time >= row.worst_time)) {
                row.worst_level = level_value;
                row.worst_outcome = c.outcome;
                row.worst_text = c.outcome_text;
                row.worst_time = c.time;
            }
            // Example: a day at 5 cycles, 4 healthy, gets a healthy cycle that restarted, and
            // becomes 6 cycles, 5 healthy, 1 more restart.
            ++row.cycles;
            if (c.outcome_level == level::healthy) ++row.healthy;
            if (c.restarted) ++row.restarts;
            if (c.login_ms) row.logins.add(*c.login_ms);
        }
        // Each touched day is written once, after all of its cycles in the batch have been added.
        for (auto d = days.begin(); rc == SQLITE_OK && d != days.end(); ++d) {
            if ((rc = store_day(d->first.first, d->first.second, d->second)) == SQLITE_DONE) {
                rc = SQLITE_OK;
            }
        }
        if (rc == SQLITE_OK) rc = execute(db.get(), "COMMIT");
        // Nothing is erased from pending on failure, and the rollback left no rows behind, so the
        // whole batch is tried again later.
        if (rc != SQLITE_OK) {
            const std::string why = failed_step(rc);
            // A damaged file is replaced; the cycles wait for the next turn and the new file.
            if (is_corruption(rc)) {
                // The new file is opened at once, and the batch waits for the next turn.
                if (move_aside(why)) open();
            } else {
                fail(why);
            }
            return 0;
        }
        // The n erased include cycles skipped as too old, which are never written.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    // Deletes at most `budget` rows of one guard matching `sql` (?1 guard, ?2 limit, ?3 cut),
    // taking them off the budget; false after a failure.
    bool prune_rows(const char* sql, std::int64_t guard, std::int64_t cut, std::int64_t& budget,
                    int& rc) {
        // Prepared on each call rather than kept among the prepared statements.
        statement s(db.get(), sql);
        if (!s.valid()) {
            rc = s.rc();
            return false;
        }
        rc = s.bind(1, guard).bind(2, budget).bind(3, cut).run();
        if (rc != SQLITE_DONE) return false;
        // Counts only the rows this statement deleted or updated.
        const std::int64_t changed = sqlite3_changes64(db.get());
        budget -= changed;
        // A spent budget marks the run as unfinished: with a budget of 1000 and 1000 rows removed
        // it stops here even if nothing is left, and the next run finds that out.
        if (budget <= 0) prune_left = true;
        return true;
    }

    void prune() {
        const std::int64_t day = today();
        // cycle_cut is a time in seconds, whereas summary_cut is a day number.
        const std::int64_t cycle_cut = day_start(day - cycle_days_kept);
        const std::int64_t summary_cut = day - summary_days_kept;
        std::int64_t budget =
            static_cast<std::int64_t>(std::max<std::size_t>(1, o.prune_rows_per_run));
        prune_left = false;
        int rc = execute(db.get(), "BEGIN IMMEDIATE");
        std::vector<std::int64_t> guards;
        if (rc == SQLITE_OK) {
            statement ids(db.get(), "SELECT id FROM guards ORDER BY id");
            rc = ids.rc();
            while (ids.valid() && (rc = ids.step()) == SQLITE_ROW) guards.push_back(ids.integer(0));
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        // Each statement removes at most ?2 rows, so one run's work stays bounded.
        for (const std::int64_t guard : guards) {
            if (rc != SQLITE_OK || prune_left) break;
            // Per guard, in this order: old cycles, old outcome counts, old day rows, then
            // histograms of days that can get no more cycles. It stops at the first failure or
            // once the budget is spent.
            if (!prune_rows("DELETE FROM cycles WHERE id IN (SELECT id FROM cycles"
                            " WHERE guard_id = ?1 AND time < ?3 LIMIT ?2)",
                            guard, cycle_cut, budget, rc) ||
                (!prune_left &&
                 !prune_rows("DELETE FROM day_outcomes WHERE guard_id = ?1 AND day IN"
                             " (SELECT DISTINCT day FROM day_outcomes WHERE guard_id = ?1"
                             " AND day < ?3 ORDER BY day LIMIT ?2)",
                             guard, summary_cut, budget, rc)) ||
                (!prune_left &&
                 !prune_rows("DELETE FROM days WHERE guard_id = ?1 AND day IN (SELECT day FROM"
                             " days WHERE guard_id = ?1 AND day < ?3 LIMIT ?2)",
                             guard, summary_cut, budget, rc)) ||
                // No cycle of these days can come any more: their latency counts have done
                // their work.
                (!prune_left &&
                 !prune_rows("UPDATE days SET login_histogram = NULL WHERE guard_id = ?1 AND day"
                             " IN (SELECT day FROM days WHERE guard_id = ?1 AND day < ?3 AND"
                             " login_histogram IS NOT NULL LIMIT ?2)",
                             guard, day - cycle_days_kept, budget, rc))) {
                break;
            }
            // prune_rows succeeds with SQLITE_DONE, which is set back to SQLITE_OK for the next
            // guard.
            rc = SQLITE_OK;
        }
        // Commits even when the run stopped on its budget, so the rows removed so far stay
        // removed.
        if (rc == SQLITE_OK || rc == SQLITE_DONE) rc = execute(db.get(), "COMMIT");
        if (rc != SQLITE_OK) {
            const std::string why = failed_step(rc);
            if (is_corruption(rc)) {
                if (move_aside(why)) open();
                return;
            }
            fail(why);
            return;
        }
        // Set only after a successful commit; prune_due stays true while prune_left is set.
        pruned_day = day;
    }

    void turn(bool stopping) {
        // While failing, a turn does nothing until retry_at, except when stopping, which retries
        // at once.
        if (failing && std::chrono::steady_clock::now() < retry_at && !stopping) return;
        failing = false;
        if (!db && !open()) return;
        // One transaction per turn, so pruning and a flush get their share; all when stopping.
        do {
            if (!pending.empty()) write_some();
            if (failing || !db) return;
        } while (stopping && !pending.empty());
        if (prune_due()) prune();
        if (failing || !db) return;
        // Reports recovery only after a whole turn without failure.
        recovered();
    }
};

store::store(std::string path, store_options options)
    : path_(std::move(path)), options_(std::move(options)) {
    if (!options_.now) {
        // Local time as seconds: epoch seconds plus the zone's current offset, so day_of counts
        // local days.
        options_.now = [] {
            const std::time_t t = std::time(nullptr);
            std::tm local{};
            localtime_r(&t, &local);
            return static_cast<std::int64_t>(t) + local.tm_gmtoff;
        };
    }
    // Started last, once the options hold their final values, since run() reads them.
    thread_ = std::thread([this] { run(); });
}

store::~store() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the wait predicate in run() sees it; run() then takes one last
        // turn that writes everything before it returns.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void store::record(cycle_record cycle) {
    {
        std::lock_guard lock(mutex_);
        // Beyond most_waiting the oldest queued cycle is dropped, and the writer later reports the
        // count.
        if (incoming_.size() >= options_.most_waiting) {
            incoming_.pop_front();
            ++dropped_;
        }
        incoming_.push_back(std::move(cycle));
    }
    wake_.notify_one();
}

bool store::flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    // True only once a turn that began after this request has finished with the writer idle and
    // the queue empty; false if `within` passes first.
    const std::uint64_t mine = ++turns_asked_;
    wake_.notify_one();
    return turned_.wait_for(lock, within, [&] { return turns_done_ >= mine && idle_; });
}

void store::run() {
    writer w(path_, options_);
    std::unique_lock lock(mutex_);
    for (;;) {
        // Wakes for stopping, new cycles or a flush request, or at the writer's next wake time.
        wake_.wait_until(lock, w.next_wake(), [&] {
            return stopping_ || !incoming_.empty() || turns_asked_ > turns_done_;
        });
        const bool stop = stopping_;
        // Noted before the turn, so a flush that asks during the turn waits for the next one.
        const std::uint64_t turn = turns_asked_;
        // Taken in one swap, so record() never waits behind a long hand-over.
        std::deque<cycle_record> arrived;
        arrived.swap(incoming_);
        const std::size_t dropped = std::exchange(dropped_, 0);
        // Unlocked for the turn, so record() and flush() are never held up by database work.
        lock.unlock();
        w.take(arrived, dropped);
        w.turn(stop);
        lock.lock();
        turns_done_ = turn;
        // Computed under the lock, so cycles that arrived during the turn keep flush() waiting.
        idle_ = w.idle() && incoming_.empty();
        turned_.notify_all();
        if (stop) break;
    }
}

}  // namespace vorn::history
