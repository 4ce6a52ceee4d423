// The history database going wrong under a running store: locked by another program, read-only,
// in a read-only directory, damaged. In each, record() returns at once, the trouble is said once,
// and recording resumes once the cause is gone.

#include "history/database.h"

#include "support/child_process.h"
#include "support/files.h"
#include "support/history_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace vorn::history;
using vorn::test::cycle_at;
using vorn::test::history_fixture;

// Day 20000 at 09:00 in epoch seconds; the setup cycle at now - 100 and the later cycles at now +
// i all fall inside the reader's window of now ± 1000.
constexpr std::int64_t now = 20'000 * seconds_per_day + 9 * 3600;
// Used as both the uid and the gid when the test runs as root.
constexpr uid_t nobody = 65534;

// A connection of another program that holds the write lock while it lives.
struct lock_holder {
    // sqlite3_open creates the file if it is absent, and BEGIN EXCLUSIVE takes the write lock at
    // once; rc keeps that result so a cause can tell whether the lock was really taken.
    explicit lock_holder(const std::string& path) {
        sqlite3_open(path.c_str(), &db);
        rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    }
    // Closing a connection with its transaction still open rolls the transaction back and releases
    // the lock, so destroying the object is what clears the lock.
    ~lock_holder() { sqlite3_close_v2(db); }
    sqlite3* db = nullptr;
    int rc = SQLITE_ERROR;
};

// One way of breaking the database: the text its failure line must contain, and the steps that set
// it up and take it away.
struct cause {
    const char* name;
    const char* said;  // what the failure line names as the reason
    // Puts the cause in place; the returned object, while it lives, may keep it there.
    std::function<std::shared_ptr<void>(const history_fixture&)> apply;
    // Undoes apply's change after the held object is released; for the lock there is nothing left
    // to do.
    std::function<void(const history_fixture&)> clear;
};

// Runs `work` as an unprivileged user when the test runs as root, whose files modes would not
// stop; the directory becomes that user's first.
std::string as_unprivileged(const history_fixture& f, const std::function<std::string()>& work) {
    // When the test is not root, file modes already bind, so the story runs in this process.
    if (::geteuid() != 0) return work();
    // The unprivileged user must own the directory to create the database there and to change the
    // modes of file and directory, which only an owner may do without privilege. Error strings
    // here hold no '=', so fields() turns them into an empty map and the test's
    // ASSERT_FALSE(told.empty()) fails.
    if (::chown(f.dir.path().c_str(), nobody, nobody) != 0) return "chown failed";
    // The story runs in a child that drops root, so the change of user never reaches the test
    // process; only the returned text comes back.
    return vorn::test::text_from_child([&] {
        // The group is dropped first, because setgid is refused once setuid has made the process a
        // non-root user.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return std::string("setuid failed");
        return work();
    });
}

// Lines "key=value" into a map.
std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    // Each line is split at its first '=', so a value may hold '='. Lines without '=' are skipped,
    // and a repeated key keeps its last value.
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The whole story under one cause, told as "key=value" lines (it may run in a child process).
std::string story(const history_fixture& f, const cause& c) {
    std::ostringstream out;
    f.clock->store(now);
    {
        const auto first = f.open_store();  // the file exists and is set up before the trouble
        first->record(cycle_at("g", now - 100));
        // The map then holds only a setup key, so the test's first at() lookup throws and the case
        // fails.
        if (!first->flush()) return "setup=failed";
    }
    // For the lock, the returned holder keeps the lock until held.reset(). The chmod causes return
    // null and rely on clear().
    std::shared_ptr<void> held = c.apply(f);
    // A second store is opened with the trouble already in place, so the failure meets a running
    // store rather than the setup.
    const auto store = f.open_store();
    const auto start = std::chrono::steady_clock::now();
    // Twenty records are queued back to back. If record() waited on the disk, each call could sit
    // out the busy timeout, and the total would pass 100 ms.
    for (int i = 0; i < 20; ++i) store->record(cycle_at("g", now + i));
    const auto took = std::chrono::steady_clock::now() - start;
    // The store's attempts wait up to busy_timeout each; queuing waits for none of them.
    out << "records_waited_for_disk=" << (took >= 100ms) << "\n";
    out << "flushed_while_failing=" << store->flush(600ms) << "\n";
    // More records and a second failed flush check that a trouble already reported is not reported
    // again: lines_while_failing must stay 1.
    for (int i = 20; i < 25; ++i) store->record(cycle_at("g", now + i));
    store->flush(300ms);
    const auto failing = f.reports->lines();
    out << "lines_while_failing=" << failing.size() << "\n";
    out << "first_line=" << (failing.empty() ? "" : failing.front()) << "\n";
    held.reset();
    c.clear(f);
    // The 10 s bound leaves room to write the whole queue once the cause is gone; success must add
    // exactly one recovery line.
    out << "flushed_after=" << store->flush(10s) << "\n";
    const auto after = f.reports->lines();
    out << "lines_after=" << after.size() << "\n";
    out << "last_line=" << after.back() << "\n";
    // 26 is the setup cycle + 20 + 5, so no record queued during the failure is lost.
    const auto back = f.reader().cycles("g", now - 1000, now + 1000);
    out << "cycles=" << (back ? back->size() : 0) << "\n";
    return out.str();
}

TEST(HistoryFailure, ATroubledFileNeverHoldsUpRecordAndIsSaidOnceUntilItWorksAgain) {
    const cause causes[] = {
        {"locked by another program", "database is locked",
         [](const history_fixture& f) -> std::shared_ptr<void> {
             auto lock = std::make_shared<lock_holder>(f.path);
             // A lock that could not be taken comes back as null and is released at once; the
             // story then sees no failure, and the expectations catch it.
             return lock->rc == SQLITE_OK ? lock : nullptr;
         },
         [](const history_fixture&) {}},
        {"read-only file", "read-only",
         [](const history_fixture& f) -> std::shared_ptr<void> {
             ::chmod(f.path.c_str(), 0444);
             return nullptr;
         },
         [](const history_fixture& f) { ::chmod(f.path.c_str(), 0644); }},
        {"read-only directory", "readonly database",
         [](const history_fixture& f) -> std::shared_ptr<void> {
             ::chmod(f.dir.path().c_str(), 0555);
             return nullptr;
         },
         [](const history_fixture& f) { ::chmod(f.dir.path().c_str(), 0755); }},
    };
    for (const cause& c : causes) {
        SCOPED_TRACE(c.name);
        history_fixture f;
        // Each cause gets a fresh fixture, so no cause leaks into the next.
        const auto told = fields(as_unprivileged(f, [&] { return story(f, c); }));
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.at("records_waited_for_disk"), "0");
        EXPECT_EQ(told.at("flushed_while_failing"), "0");
        EXPECT_EQ(told.at("lines_while_failing"), "1");
        // rfind(prefix, 0) == 0 means the line starts with that prefix.
        EXPECT_EQ(told.at("first_line").rfind("history: cannot write " + f.path + ": ", 0), 0u)
            << told.at("first_line");
        EXPECT_NE(told.at("first_line").find(c.said), std::string::npos) << told.at("first_line");
        EXPECT_EQ(told.at("flushed_after"), "1");
        EXPECT_EQ(told.at("lines_after"), "2");
        EXPECT_EQ(told.at("last_line"), "history: writing to " + f.path + " again");
        EXPECT_EQ(told.at("cycles"), "26");
    }
}

// The same store meets the lock twice, so reporting must be armed again after each recovery: one
// failure line and one recovery line per round.
TEST(HistoryFailure, ALockTakenAgainAfterRecoveringIsSaidAgain) {
    history_fixture f;
    f.clock->store(now);
    const auto store = f.open_store();
    ASSERT_TRUE(store->flush());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
            lock_holder lock(f.path);
            ASSERT_EQ(lock.rc, SQLITE_OK);
            store->record(cycle_at("g", now + round));
            // The round's second failed flush must not add a line, so the lines grow by exactly 2
            // per round.
            EXPECT_FALSE(store->flush(600ms));
            store->record(cycle_at("g", now + 10 + round));
            EXPECT_FALSE(store->flush(300ms));
        }
        ASSERT_TRUE(store->flush());
        const auto lines = f.reports->lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * round));
        EXPECT_NE(lines[lines.size() - 2].find("database is locked"), std::string::npos);
        EXPECT_EQ(lines.back(), "history: writing to " + f.path + " again");
    }
    // Four cycles: now + 1 and now + 11 from round 1, now + 2 and now + 12 from round 2.
    EXPECT_EQ(f.reader().cycles("g", now, now + 100).value_or(std::vector<cycle_record>{}).size(),
              4u);
}

// The clock's 36909 s after midnight is 10 h 15 min 9 s, which the aside name carries after its
// date digits.
TEST(HistoryFailure, ADamagedFileIsMovedAsideOnceAndAFreshOneStarted) {
    using namespace std::chrono;
    // 2024-03-15 10:15:09 local
    const std::int64_t when =
        sys_days{year{2024} / March / 15}.time_since_epoch().count() * seconds_per_day + 36909;
    // Two damaged files: bytes that are no database at all, and the 16-byte SQLite header string
    // followed by filler, so a correct header alone does not pass as a good file.
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"garbage", std::string(4096, '\x5a') + "not a database at all\n"},
        {"a database header over garbage",
         std::string("SQLite format 3\0", 16) + std::string(8192 - 16, '\xa5')},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        history_fixture f;
        f.clock->store(when);
        // The damaged bytes are in place before any store opens, so the store meets them at open.
        std::ofstream(f.path, std::ios::binary) << file.bytes;
        {
            const auto store = f.open_store();
            for (int i = 0; i < 3; ++i) store->record(cycle_at("g", when + i));
            ASSERT_TRUE(store->flush());
            // A second record and flush check that the fresh file keeps working, and that the
            // damage is moved and reported only once.
            store->record(cycle_at("g", when + 3));
            ASSERT_TRUE(store->flush());
        }
        const std::string aside = f.path + ".corrupt-20240315-101509";
        const auto lines = f.reports->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("history: " + f.path + " was damaged (", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("); moved it to " + aside + " and started a new one"),
                  std::string::npos)
            << lines[0];
        // The aside file keeps the damaged bytes unchanged.
        EXPECT_EQ(vorn::test::read_file(aside), file.bytes);
        EXPECT_EQ(
            f.reader().cycles("g", when, when + 10).value_or(std::vector<cycle_record>{}).size(),
            4u);
    }
}

}  // namespace
