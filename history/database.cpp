#include "history/database.h"

#include <array>

namespace vorn::history {

statement::statement(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    rc_ = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc_ == SQLITE_OK) {
        handle_.reset(s);
    } else {
        sqlite3_finalize(s);
    }
}

statement& statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(handle_.get(), index, value);
    return *this;
}

statement& statement::bind(int index, std::string_view text) {
    // An empty view may carry no pointer; SQLite takes a null pointer as NULL, not as "".
    sqlite3_bind_text64(handle_.get(), index, text.empty() ? "" : text.data(), text.size(),
                        SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

statement& statement::bind(int index, std::optional<std::int64_t> value) {
    if (value) return bind(index, *value);
    sqlite3_bind_null(handle_.get(), index);
    return *this;
}

statement& statement::bind_blob(int index, std::string_view bytes) {
    sqlite3_bind_blob64(handle_.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
    return *this;
}

int statement::step() { return sqlite3_step(handle_.get()); }

int statement::run() {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = step();
    reset();
    return rc;
}

void statement::reset() {
    sqlite3_reset(handle_.get());
    sqlite3_clear_bindings(handle_.get());
}

std::int64_t statement::integer(int column) const {
    return sqlite3_column_int64(handle_.get(), column);
}

std::optional<std::int64_t> statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

std::string statement::text(int column) const {
    const void* bytes = sqlite3_column_blob(handle_.get(), column);
    const int size = sqlite3_column_bytes(handle_.get(), column);
    if (bytes == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

bool statement::is_null(int column) const {
    return sqlite3_column_type(handle_.get(), column) == SQLITE_NULL;
}

int execute(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

bool is_corruption(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

namespace {

// Each step brings the schema from version i to i + 1. A later version adds a step here and
// never changes an earlier one: a file of any older version walks through all that follow.
constexpr std::array<const char*, schema_version> migrations = {
    // 1: cycles, their guards, and the day summaries.
    "CREATE TABLE guards ("
    "  id INTEGER PRIMARY KEY,"
    "  key TEXT NOT NULL UNIQUE);"
    "CREATE TABLE cycles ("
    "  id INTEGER PRIMARY KEY,"
    "  guard_id INTEGER NOT NULL REFERENCES guards(id),"
    "  time INTEGER NOT NULL,"
    "  service TEXT NOT NULL,"
    "  outcome TEXT NOT NULL,"
    "  outcome_text TEXT NOT NULL,"
    "  level INTEGER NOT NULL,"
    "  decided_by TEXT NOT NULL,"
    "  reason TEXT NOT NULL,"
    "  login_ms INTEGER,"
    "  checks TEXT NOT NULL,"
    "  restarted INTEGER NOT NULL);"
    "CREATE INDEX cycles_by_guard_time ON cycles (guard_id, time);"
    "CREATE TABLE days ("
    "  guard_id INTEGER NOT NULL REFERENCES guards(id),"
    "  day INTEGER NOT NULL,"
    "  cycles INTEGER NOT NULL,"
    "  healthy INTEGER NOT NULL,"
    "  restarts INTEGER NOT NULL,"
    "  login_p50 INTEGER,"
    "  login_p95 INTEGER,"
    "  login_max INTEGER,"
    "  login_histogram BLOB,"
    "  worst_level INTEGER NOT NULL,"
    "  worst_outcome TEXT NOT NULL,"
    "  worst_text TEXT NOT NULL,"
    "  worst_time INTEGER NOT NULL,"
    "  PRIMARY KEY (guard_id, day)) WITHOUT ROWID;"
    "CREATE TABLE day_outcomes ("
    "  guard_id INTEGER NOT NULL REFERENCES guards(id),"
    "  day INTEGER NOT NULL,"
    "  outcome TEXT NOT NULL,"
    "  outcome_text TEXT NOT NULL,"
    "  level INTEGER NOT NULL,"
    "  cycles INTEGER NOT NULL,"
    "  PRIMARY KEY (guard_id, day, outcome)) WITHOUT ROWID;",
    // 2: the cycles' index carries their level, so a guard's uptime over a span is read from
    // the index alone, never from the rows.
    "CREATE INDEX cycles_by_guard_time_level ON cycles (guard_id, time, level);"
    "DROP INDEX cycles_by_guard_time;",
};

opened failure(opened o, int rc, std::string error = {}) {
    o.rc = rc;
    o.error = error.empty() && o.db ? sqlite3_errmsg(o.db.get()) : error;
    if (o.error.empty()) o.error = sqlite3_errstr(rc);
    o.db.reset();
    return o;
}

std::optional<int> user_version(sqlite3* db, int& rc) {
    statement s(db, "PRAGMA user_version");
    rc = s.rc();
    if (!s.valid()) return std::nullopt;
    rc = s.step();
    if (rc != SQLITE_ROW) return std::nullopt;
    rc = SQLITE_OK;
    return static_cast<int>(s.integer(0));
}

opened open_connection(const std::string& path, int flags, int busy_ms) {
    opened o;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    o.db.reset(db);
    if (rc != SQLITE_OK) return failure(std::move(o), rc);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_ms);
    return o;
}

}  // namespace

opened open_for_writing(const std::string& path, int busy_ms) {
    opened o = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_ms);
    if (!o.db) return o;
    sqlite3* db = o.db.get();
    // SQLite opens a file it may not write read-only without a word; every write would fail.
    if (sqlite3_db_readonly(db, "main") == 1) {
        return failure(std::move(o), SQLITE_READONLY, "the file is read-only");
    }
    int rc = SQLITE_OK;
    std::optional<int> version = user_version(db, rc);
    if (!version) return failure(std::move(o), rc);
    // WAL lets readers run beside the writer; NORMAL sync is still safe against crashes in WAL.
    statement wal(db, "PRAGMA journal_mode=WAL");
    if (!wal.valid()) return failure(std::move(o), wal.rc());
    rc = wal.step();
    if (rc != SQLITE_ROW) return failure(std::move(o), rc);
    if (wal.text(0) != "wal") {
        return failure(std::move(o), SQLITE_CANTOPEN, "cannot switch the file to WAL mode");
    }
    wal = statement();
    if ((rc = execute(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) {
        return failure(std::move(o), rc);
    }
    if (*version > schema_version) {
        return failure(std::move(o), SQLITE_CANTOPEN,
                       "its schema (version " + std::to_string(*version) +
                           ") is newer than this program's (" + std::to_string(schema_version) +
                           ")");
    }
    while (*version < schema_version) {
        // One transaction per step, the version set inside it: a crash leaves a whole step.
        if ((rc = execute(db, "BEGIN IMMEDIATE")) != SQLITE_OK) return failure(std::move(o), rc);
        const int next = *version + 1;
        rc = execute(db, migrations[static_cast<std::size_t>(*version)]);
        if (rc == SQLITE_OK) {
            rc = execute(db, ("PRAGMA user_version=" + std::to_string(next)).c_str());
        }
        if (rc == SQLITE_OK) rc = execute(db, "COMMIT");
        if (rc != SQLITE_OK) {
            opened failed = failure(std::move(o), rc);
            return failed;  // closing the connection rolls the step back
        }
        version = next;
    }
    return o;
}

opened open_for_reading(const std::string& path, int busy_ms) {
    // Read-write without create: a reader of a WAL file may need to set up its shared memory.
    opened o = open_connection(path, SQLITE_OPEN_READWRITE, busy_ms);
    if (!o.db) return o;
    sqlite3* db = o.db.get();
    int rc = execute(db, "PRAGMA query_only=1");
    if (rc != SQLITE_OK) return failure(std::move(o), rc);
    const std::optional<int> version = user_version(db, rc);
    if (!version) return failure(std::move(o), rc);
    if (*version != schema_version) {
        return failure(std::move(o), SQLITE_CANTOPEN,
                       "its schema is version " + std::to_string(*version) +
                           ", this program reads " + std::to_string(schema_version));
    }
    return o;
}

}  // namespace vorn::history
