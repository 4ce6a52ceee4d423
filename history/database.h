#pragma once

// The history database's file: its connection and statement handles, its schema and the steps
// that bring an older file up to date. Shared by the writer and the readers.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::history {

struct connection_closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using connection = std::unique_ptr<sqlite3, connection_closer>;

struct statement_finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// One prepared statement; values are bound, never written into the SQL. Binds and reads count
// columns from 1 and 0 as SQLite does.
class statement {
  public:
    statement() = default;
    // An invalid statement when the SQL does not prepare; rc() says why.
    statement(sqlite3* db, std::string_view sql);

    bool valid() const { return handle_ != nullptr; }
    int rc() const { return rc_; }

    statement& bind(int index, std::int64_t value);
    statement& bind(int index, std::string_view text);
    statement& bind(int index, std::optional<std::int64_t> value);
    statement& bind_blob(int index, std::string_view bytes);

    // SQLITE_ROW, SQLITE_DONE or the error.
    int step();
    // Steps until SQLITE_DONE; resets and clears bindings. SQLITE_DONE or the error.
    int run();
    void reset();

    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

  private:
    std::unique_ptr<sqlite3_stmt, statement_finalizer> handle_;
    int rc_ = SQLITE_MISUSE;
};

// The schema version this build writes and reads (PRAGMA user_version).
constexpr int schema_version = 2;

// The outcome of opening the database for one use.
struct opened {
    connection db;
    int rc = SQLITE_OK;  // the first failure; SQLITE_OK when db is ready
    std::string error;   // SQLite's words for it, or ours
};

// For the writer: creates the file when missing, switches it to WAL, refuses a read-only
// connection, and creates or migrates the schema. A file of a newer schema is refused, not
// touched. `busy_ms` is how long a statement waits for another writer's lock.
opened open_for_writing(const std::string& path, int busy_ms);

// For a reader: never creates the file, never writes (query_only), and refuses any schema
// version but this build's.
opened open_for_reading(const std::string& path, int busy_ms);

// Whether a failure means the file itself is damaged or is no database at all.
bool is_corruption(int rc);

// Runs SQL without values; SQLITE_OK or the error.
int execute(sqlite3* db, const char* sql);

}  // namespace vorn::history
