#include "guard/cycle_log.h"
#include "guard/printable_text.h"
#include "support/process_figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Every plain allocation of this test program goes through here, so a test can make the ones on
// its own thread fail and see what the code under test does when memory runs out. All forms a
// sanitizer runtime would otherwise pair up are replaced together, on malloc and free.
namespace {
thread_local bool allocations_fail = false;

void* allocate(std::size_t size) {
    if (allocations_fail) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using vorn::cycle_log;
using vorn::cycle_log_line;
using vorn::printable_text;
using vorn::test::open_descriptors;

// 2024-02-29 13:05:09 on the local calendar.
constexpr vorn::date_time leap_day = 1709211909;
constexpr std::string_view leap_day_text = "2024-02-29 13:05:09 ";

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> split_lines(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));  // a torn last line shows up as one
            break;
        }
        lines.push_back(content.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// The C library's decoder is the judge of well-formed UTF-8: it refuses what is not (overlong
// forms, surrogates, cut sequences) rather than replace it.
struct iconv_closer {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

bool is_utf8(const std::string& s) {
    const iconv_t opened = iconv_open("UTF-32LE", "UTF-8");
    if (opened == reinterpret_cast<iconv_t>(-1)) return false;
    const std::unique_ptr<std::remove_pointer_t<iconv_t>, iconv_closer> decoder(opened);
    std::string in = s;
    std::string out(4 * s.size() + 4, '\0');
    char* in_at = in.data();
    char* out_at = out.data();
    std::size_t in_left = in.size();
    std::size_t out_left = out.size();
    const std::size_t done = iconv(decoder.get(), &in_at, &in_left, &out_at, &out_left);
    return done != static_cast<std::size_t>(-1) && in_left == 0;
}

class CycleLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorn-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

// --- the line itself ---

TEST(CycleLogLine, TextStaysOnOneLineWithVisibleEscapes) {
    struct row {
        std::string text;
        std::string written;
    };
    const row rows[] = {
        {"restarted nginx", "restarted nginx"},
        {"", ""},
        {"服务已重启 ok", "服务已重启 ok"},
        {"emoji \xF0\x9F\x98\x80 kept", "emoji \xF0\x9F\x98\x80 kept"},
        // A server's stderr trying to start a line of its own.
        {"denied\n2024-02-29 13:05:10 restarted", "denied\\x0A2024-02-29 13:05:10 restarted"},
        {"a\r\nb\rc", "a\\x0D\\x0Ab\\x0Dc"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
        {"del\x7F", "del\\x7F"},
        // Line breaks and reordering outside ASCII: NEL, LINE/PARAGRAPH SEPARATOR, RLO, RLI.
        {"a\xC2\x85"
         "b",
         "a\\u0085b"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\u2028b\\u2029"},
        {"\xE2\x80\xAE"
         "gnp.exe",
         "\\u202Egnp.exe"},
        {"\xE2\x81\xA7x", "\\u2067x"},
        // Not UTF-8: stray bytes, overlong '/', an encoded surrogate, a sequence cut short.
        {"\xFF\xC3(", "\\xFF\\xC3("},
        {"\xC0\xAF", "\\xC0\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"end\xF0\x9F\x98", "end\\xF0\\x9F\\x98"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cycle_log_line(leap_day, r.text), std::string(leap_day_text) + r.written + "\n")
            << r.text;
        // The desktop shows a server's text the way the log does.
        EXPECT_EQ(printable_text(r.text), r.written) << r.text;
    }
}

// A budget is met by whole characters and whole escapes, with the mark inside it.
TEST(PrintableText, ABudgetCutsBetweenPiecesAndKeepsTheMarkWithinIt) {
    const std::string mark = "\xE2\x80\xA6";
    struct row {
        std::string text;
        std::size_t budget;
        std::string shown;
    };
    const row rows[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abc" + mark},
        {"abcdefg", 3, mark},
        {"abcdefg", 2, ""},  // not even the mark fits
        {"abc", 0, ""},
        {"", 0, ""},
        // An escape is never split: "\x1B" takes four bytes or none.
        {"ab\x1B", 6, "ab\\x1B"},
        {"ab\x1B", 5, "ab" + mark},
        {"\x1Bwxyzq", 8, "\\x1Bw" + mark},
        {"中文字", 9, "中文字"},
        {"中文字x", 9, "中文" + mark},
        {"中文字x", 8, "中" + mark},
    };
    for (const row& r : rows) {
        const std::string shown = printable_text(r.text, r.budget);
        EXPECT_EQ(shown, r.shown) << r.text << " in " << r.budget;
        EXPECT_LE(shown.size(), r.budget);
    }
}

TEST(CycleLogLine, NoByteValueMakesASecondLineOrBadUtf8) {
    std::vector<std::string> texts;
    for (int b = 0; b < 256; ++b) texts.push_back("x" + std::string(1, static_cast<char>(b)) + "y");
    // Every two-byte pair covers the leading bytes of each sequence with every follower.
    for (int a = 0xC0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            texts.push_back({static_cast<char>(a), static_cast<char>(b), '\n'});
        }
    }
    for (const std::string& text : texts) {
        const std::string line = cycle_log_line(leap_day, text);
        ASSERT_TRUE(line.starts_with(leap_day_text));
        ASSERT_EQ(line.find('\n'), line.size() - 1) << text;
        ASSERT_EQ(line.find('\r'), std::string::npos) << text;
        ASSERT_TRUE(is_utf8(line)) << line;
    }
}

TEST(CycleLogLine, LongTextIsCutWholeAndMarked) {
    const std::size_t room = cycle_log::max_line_bytes - leap_day_text.size() - 1;
    // A cut line keeps the longest run of whole characters and escapes that leaves room for the
    // three bytes of the mark, written out here by hand for each kind of piece.
    const std::size_t before_mark = room - 3;
    const auto repeat = [](std::string_view piece, std::size_t times) {
        std::string s;
        for (std::size_t i = 0; i < times; ++i) s += piece;
        return s;
    };
    struct row {
        std::string text;
        std::optional<std::string> kept;  // nothing: not cut
    };
    const row rows[] = {
        {std::string(room, 'x'), std::nullopt},
        {std::string(room + 1, 'x'), std::string(before_mark, 'x')},
        {std::string(100000, 'x'), std::string(before_mark, 'x')},
        // Three bytes each: the last whole one that fits.
        {repeat("中", 1000), repeat("中", before_mark / 3)},
        // Four-byte escapes are never cut in the middle.
        {std::string(1000, '\n'), repeat("\\x0A", before_mark / 4)},
        {"a" + std::string(1000, '\xFF'), "a" + repeat("\\xFF", (before_mark - 1) / 4)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text.size());
        const std::string line = cycle_log_line(leap_day, r.text);
        EXPECT_LE(line.size(), cycle_log::max_line_bytes);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_TRUE(is_utf8(line));
        if (!r.kept) {
            EXPECT_EQ(line, std::string(leap_day_text) + r.text + "\n");
            continue;
        }
        EXPECT_EQ(line, std::string(leap_day_text) + *r.kept + "\xE2\x80\xA6\n");
    }
}

// --- the file ---

TEST_F(CycleLogFile, LinesAppendInOrderReadableByTheOwnerOnly) {
    cycle_log log((dir / "vorn-guard.log").string());
    EXPECT_EQ(log.path(), (dir / "vorn-guard.log").string());
    EXPECT_EQ(log.old_path(), (dir / "vorn-guard.log.1").string());
    std::string expected;
    const std::string texts[] = {"检查开始", "count 0\nforged", "restarted"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(log.append(leap_day + i, texts[i]));
        expected += cycle_log_line(leap_day + i, texts[i]);
    }
    EXPECT_EQ(read_file(log.path()), expected);
    EXPECT_EQ(split_lines(expected).size(), 3u);
    struct stat st {};
    ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(log.old_path()));
}

TEST_F(CycleLogFile, FileRemovedOrRenamedMeanwhileIsCreatedAgain) {
    cycle_log log((dir / "vorn-guard.log").string());
    ASSERT_TRUE(log.append(leap_day, "first"));
    fs::remove(log.path());
    ASSERT_TRUE(log.append(leap_day, "after removal"));
    EXPECT_EQ(read_file(log.path()), cycle_log_line(leap_day, "after removal"));

    fs::rename(log.path(), dir / "kept-aside.log");
    ASSERT_TRUE(log.append(leap_day, "after rename"));
    EXPECT_EQ(read_file(log.path()), cycle_log_line(leap_day, "after rename"));
    EXPECT_EQ(read_file(dir / "kept-aside.log"), cycle_log_line(leap_day, "after removal"));
}

// A link planted at the log's name (in a shared directory, by another user) must never steer
// our lines into the file it names; the roll replaces a link at ".1" instead of writing through.
TEST_F(CycleLogFile, LinksAtTheLogNamesAreNeverWrittenThrough) {
    struct row {
        const char* what;
        bool link_at_log;    // vorn-guard.log -> victim
        bool victim_exists;  // the victim is there (or the link dangles)
        bool link_at_old;    // vorn-guard.log.1 -> victim, met at the roll
    };
    const row rows[] = {
        {"log is a link to a file", true, true, false},
        {"log is a dangling link", true, false, false},
        {"old generation is a link to a file", false, true, true},
    };
    const std::string victim_bytes = "root-only content\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path(), ignored);
        const fs::path victim = dir / "victim";
        if (r.victim_exists) {
            std::ofstream(victim, std::ios::binary) << victim_bytes;
            fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        }
        const fs::path log_path = dir / "vorn-guard.log";
        if (r.link_at_log) fs::create_symlink(victim, log_path);
        if (r.link_at_old) fs::create_symlink(victim, dir / "vorn-guard.log.1");
        // A small limit, so the second line rolls the file over.
        cycle_log log(log_path.string(), 40);
        const bool first = log.append(leap_day, "first line of the log");
        const bool second = log.append(leap_day, "second line of the log");
        if (r.link_at_log) {
            EXPECT_FALSE(first);
            EXPECT_FALSE(second);
            EXPECT_TRUE(fs::is_symlink(log_path));
        } else {
            EXPECT_TRUE(first);
            EXPECT_TRUE(second);
            // The roll put the first generation where the link was, as a file of its own.
            EXPECT_FALSE(fs::is_symlink(log.old_path()));
            EXPECT_EQ(read_file(log.old_path()), cycle_log_line(leap_day, "first line of the log"));
        }
        if (r.victim_exists) {
            EXPECT_EQ(read_file(victim), victim_bytes);
        } else {
            EXPECT_FALSE(fs::exists(victim));
        }
    }
}

// A directory others may write (a shared folder a portable copy runs from): another user makes
// the log before root runs, to read what root appends (server output) or to feed it a FIFO. Only a
// regular file of the running user's own is written; an own file keeps the mode its owner gave it.
using CycleLogAsRoot = CycleLogFile;
TEST_F(CycleLogAsRoot, OnlyARegularFileOfTheRunningUserIsUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own files as another user";
    constexpr uid_t other = 65534;
    using kind = cycle_log::refusal::kind;
    const std::string planted_bytes = "planted by its owner\n";
    struct row {
        const char* what;
        std::function<void(const fs::path& log, const fs::path& victim)> plant;
        kind refused;  // none: the log is used
        uid_t owner;   // of what stands at the log's path
    };
    const auto regular = [&](const fs::path& at, uid_t owner, mode_t mode) {
        std::ofstream(at, std::ios::binary) << planted_bytes;
        ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(at.c_str(), mode), 0);
    };
    const row rows[] = {
        {"another user's log, writable by all",
         [&](const fs::path& log, const fs::path&) { regular(log, other, 0666); },
         kind::other_owner, other},
        {"another user's log, private to them",
         [&](const fs::path& log, const fs::path&) { regular(log, other, 0600); },
         kind::other_owner, other},
        {"another user's FIFO with a reader",
         [&](const fs::path& log, const fs::path&) {
             ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
             ASSERT_EQ(::chown(log.c_str(), other, other), 0);
         },
         kind::not_a_file, other},
        {"another user's link to a file of root's",
         [&](const fs::path& log, const fs::path& victim) {
             regular(victim, 0, 0600);
             fs::create_symlink(victim, log);
             ASSERT_EQ(::lchown(log.c_str(), other, other), 0);
         },
         kind::link, other},
        {"root's own log, writable by all",
         [&](const fs::path& log, const fs::path&) { regular(log, 0, 0666); }, kind::none, 0},
        {"nothing there yet", [](const fs::path&, const fs::path&) {}, kind::none, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path(), ignored);
        const fs::path log_path = dir / "vorn-guard.log";
        const fs::path victim = dir / "victim";
        r.plant(log_path, victim);
        struct stat before {};
        const bool planted = ::lstat(log_path.c_str(), &before) == 0;
        // A reader on a FIFO would take whatever is written into it.
        const int reader = planted && S_ISFIFO(before.st_mode)
                               ? ::open(log_path.c_str(), O_RDONLY | O_NONBLOCK)
                               : -1;

        cycle_log log(log_path.string());
        const bool used = log.append(leap_day, "server said: secret output");
        EXPECT_EQ(used, r.refused == kind::none);
        EXPECT_EQ(log.refused().what, r.refused);
        if (r.refused != kind::none) {
            EXPECT_EQ(log.refused().owner, r.owner);
        }

        struct stat after {};
        ASSERT_EQ(::lstat(log_path.c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, r.owner);
        if (planted) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode) << "mode left as its owner set it";
        } else {
            EXPECT_EQ(after.st_mode & 07777, 0600u);
        }
        const std::string ours = cycle_log_line(leap_day, "server said: secret output");
        if (reader >= 0) {
            char buffer[256];
            EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing reached the reader";
            ::close(reader);
        } else if (used) {
            EXPECT_EQ(read_file(log_path), (planted ? planted_bytes : std::string()) + ours);
        } else {
            EXPECT_EQ(read_file(fs::is_symlink(log_path) ? victim : log_path), planted_bytes);
        }
    }
}

TEST_F(CycleLogFile, RollOverKeepsOneOlderGeneration) {
    constexpr std::uint64_t limit = 300;
    cycle_log log((dir / "vorn-guard.log").string(), limit);
    // Lines of 30..39 bytes, so the limit falls inside a line, not between two by chance.
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        const std::string text = "line " + std::to_string(i) + std::string(i % 10, '.');
        lines.push_back(cycle_log_line(leap_day + i, text));
        ASSERT_TRUE(log.append(leap_day + i, text));
        ASSERT_LE(fs::file_size(log.path()), limit) << i;
        EXPECT_FALSE(fs::exists(log.path() + ".2"));
        EXPECT_FALSE(fs::exists(log.old_path() + ".1"));
    }
    const std::vector<std::string> current = split_lines(*read_file(log.path()));
    const std::optional<std::string> old_content = read_file(log.old_path());
    ASSERT_TRUE(old_content);
    const std::vector<std::string> older = split_lines(*old_content);
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    // The two files are the last lines written, in order, the older ones in ".1".
    std::vector<std::string> tail = older;
    tail.insert(tail.end(), current.begin(), current.end());
    ASSERT_LE(tail.size(), lines.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), lines.end() - tail.size()));
    // ".1" was full: its next line, the first of the new file, would have taken it past.
    EXPECT_GT(old_content->size() + current.front().size(), limit);
    std::size_t current_size = 0;
    for (const std::string& l : current) current_size += l.size();
    EXPECT_LE(current_size, limit);
    // Older generations than ".1" are gone: the first line written is in neither file.
    EXPECT_NE(tail.front(), lines.front());
}

TEST_F(CycleLogFile, FirstRollOverHappensAtTheLineThatWouldPassTheLimit) {
    const std::string line = cycle_log_line(leap_day, "0123456789");  // 31 bytes
    ASSERT_EQ(line.size(), 31u);
    // Exactly three lines fit; the file may reach the limit but not pass it.
    cycle_log log((dir / "vorn-guard.log").string(), 3 * 31);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.append(leap_day, "0123456789"));
    EXPECT_EQ(fs::file_size(log.path()), 93u);
    EXPECT_FALSE(fs::exists(log.old_path()));
    ASSERT_TRUE(log.append(leap_day + 1, "0123456789"));
    EXPECT_EQ(read_file(log.old_path()), line + line + line);
    EXPECT_EQ(read_file(log.path()), cycle_log_line(leap_day + 1, "0123456789"));
}

TEST_F(CycleLogFile, ALineLongerThanTheLimitStillLandsInAnEmptyFile) {
    cycle_log log((dir / "vorn-guard.log").string(), 10);
    ASSERT_TRUE(log.append(leap_day, "longer than ten bytes"));
    ASSERT_TRUE(log.append(leap_day + 1, "again"));
    EXPECT_EQ(read_file(log.old_path()), cycle_log_line(leap_day, "longer than ten bytes"));
    EXPECT_EQ(read_file(log.path()), cycle_log_line(leap_day + 1, "again"));
}

// Root ignores permission bits, so unwritable places are made from the file system's shape.
TEST_F(CycleLogFile, UnwritablePlaceReturnsFalseAndRecoversWhenFixed) {
    struct row {
        const char* what;
        std::function<std::string(const fs::path&)> make;  // gives the log path
        std::function<void(const fs::path&)> fix;
    };
    const row rows[] = {
        {"directory missing after start",
         [](const fs::path& d) {
             fs::create_directory(d / "conf");
             return (d / "conf" / "vorn-guard.log").string();
         },
         [](const fs::path& d) { fs::remove_all(d / "conf"); }},
        {"parent is a regular file",
         [](const fs::path& d) {
             std::ofstream(d / "plain");
             return (d / "plain" / "vorn-guard.log").string();
         },
         nullptr},
        {"log path is a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "vorn-guard.log");
             return (d / "vorn-guard.log").string();
         },
         nullptr},
        {"log path is a FIFO nobody reads",
         [](const fs::path& d) {
             ::mkfifo((d / "vorn-guard.log").c_str(), 0600);
             return (d / "vorn-guard.log").string();
         },
         nullptr},
        {"log path is a character device", [](const fs::path&) { return std::string("/dev/full"); },
         nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path(), ignored);
        const std::string path = r.make(dir);
        cycle_log log(path);
        if (r.fix) r.fix(dir);
        // On its own thread, so a call that blocks fails the test instead of hanging it.
        // An exception out of append would come back through get() and fail the test.
        auto result = std::async(std::launch::async, [&] { return log.append(leap_day, "lost"); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a writer stuck on the FIFO go before failing.
            const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            result.wait();
            if (reader >= 0) ::close(reader);
            ADD_FAILURE() << "append blocked";
            continue;
        }
        EXPECT_FALSE(result.get());
        if (path == "/dev/full") continue;
        // Nothing sticks: once the place is writable again, lines go in.
        fs::remove_all(path, ignored);
        fs::create_directories(fs::path(path).parent_path(), ignored);
        if (fs::is_regular_file(fs::path(path).parent_path())) continue;
        EXPECT_TRUE(log.append(leap_day, "back"));
        EXPECT_EQ(read_file(path), cycle_log_line(leap_day, "back"));
    }
}

// Memory running out inside append costs the line, never an exception into the guard, and
// the log goes on afterwards.
TEST_F(CycleLogFile, MemoryRunningOutLosesTheLineAndNothingElse) {
    cycle_log log((dir / "vorn-guard.log").string());
    ASSERT_TRUE(log.append(leap_day, "before"));
    bool ok = true;
    allocations_fail = true;
    try {
        ok = log.append(leap_day + 1, "no memory for this one");
    } catch (...) {
        allocations_fail = false;
        ADD_FAILURE() << "append let an exception out";
    }
    allocations_fail = false;
    EXPECT_FALSE(ok);
    ASSERT_TRUE(log.append(leap_day + 2, "after"));
    EXPECT_EQ(read_file(log.path()),
              cycle_log_line(leap_day, "before") + cycle_log_line(leap_day + 2, "after"));
}

TEST_F(CycleLogFile, TwoThreadsWriteWholeLinesOnly) {
    struct setup {
        const char* what;
        std::uint64_t limit;
    };
    const setup setups[] = {{"no roll-over", std::uint64_t{1} << 30}, {"rolling", 64 * 1024}};
    for (const setup& s : setups) {
        SCOPED_TRACE(s.what);
        std::error_code ignored;
        fs::remove(dir / "vorn-guard.log", ignored);
        fs::remove(dir / "vorn-guard.log.1", ignored);
        cycle_log log((dir / "vorn-guard.log").string(), s.limit);
        constexpr int per_thread = 2000;
        auto text = [](int thread, int i) {
            // Lengths up to about 1.5 KiB, so lines are far from one small write each.
            return "t" + std::to_string(thread) + " #" + std::to_string(i) + " " +
                   std::string(static_cast<std::size_t>(i * 37 % 1500),
                               static_cast<char>('a' + thread));
        };
        std::atomic<int> failures{0};
        auto writer = [&](int thread) {
            for (int i = 0; i < per_thread; ++i) {
                if (!log.append(leap_day + i, text(thread, i))) ++failures;
            }
        };
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);

        std::map<std::string, int> expected;  // line -> thread
        for (int t = 0; t < 2; ++t) {
            for (int i = 0; i < per_thread; ++i)
                expected[cycle_log_line(leap_day + i, text(t, i))] = t;
        }
        std::vector<std::string> found = split_lines(read_file(log.old_path()).value_or(""));
        const std::vector<std::string> current = split_lines(*read_file(log.path()));
        found.insert(found.end(), current.begin(), current.end());
        int last_index[2] = {-1, -1};
        std::size_t seen = 0;
        for (const std::string& l : found) {
            const auto it = expected.find(l);
            ASSERT_NE(it, expected.end()) << "not a whole line: " << l.substr(0, 80);
            // Each thread's lines keep their order.
            const int index = std::stoi(l.substr(l.find('#') + 1));
            EXPECT_GT(index, last_index[it->second]);
            last_index[it->second] = index;
            ++seen;
        }
        if (s.limit > (std::uint64_t{1} << 29)) {
            EXPECT_EQ(seen, expected.size());
            EXPECT_EQ(last_index[0], per_thread - 1);
            EXPECT_EQ(last_index[1], per_thread - 1);
        } else {
            // Rolled more than once: only the newest lines are left, ending with a last one.
            EXPECT_LT(seen, expected.size());
            EXPECT_EQ(std::max(last_index[0], last_index[1]), per_thread - 1);
        }
    }
}

// Two copies of the program on one conf.ini share one log and roll it at the same moments. Every
// ".1" that ever appears must be a generation that was full when it was moved, never a file
// another writer had just started, and no file may grow past the limit. Watched while the two
// processes write, since a later writer can hide what an earlier one broke.
TEST_F(CycleLogFile, TwoProcessesRollingOneLogKeepWholeGenerations) {
    constexpr std::uint64_t limit = 512;
    constexpr int per_process = 3000;
    const std::string path = (dir / "vorn-guard.log").string();
    auto text = [](int process, int i) {
        return "p" + std::to_string(process) + " #" + std::to_string(i) + " " +
               std::string(static_cast<std::size_t>(i % 23), static_cast<char>('a' + process));
    };
    std::size_t longest = 0;
    std::map<std::string, int> expected;  // line -> process
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < per_process; ++i) {
            const std::string line = cycle_log_line(leap_day + i, text(p, i));
            expected[line] = p;
            longest = std::max(longest, line.size());
        }
    }
    ASSERT_GT(limit, 2 * longest);  // so a generation of one line cannot pass for a full one

    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            // Both start together, once the parent closes its end of the pipe.
            ::close(start[1]);
            char byte;
            [[maybe_unused]] const ssize_t r = ::read(start[0], &byte, 1);
            cycle_log log(path, limit);
            int failures = 0;
            for (int i = 0; i < per_process; ++i)
                failures += log.append(leap_day + i, text(p, i)) ? 0 : 1;
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    ::close(start[0]);
    ::close(start[1]);

    // Every complete line of a file, or the reason it is not one.
    const auto check_generation = [&](const std::string& content, bool moved) -> std::string {
        if (content.size() > limit) return "grew past the limit: " + std::to_string(content.size());
        if (moved && content.size() + longest <= limit) {
            return "moved aside before it was full: " + std::to_string(content.size()) + " bytes";
        }
        for (const std::string& l : split_lines(content)) {
            if (expected.find(l) == expected.end()) return "not a whole line: " + l;
        }
        return {};
    };
    int running = 2;
    int exit_codes[2] = {-1, -1};
    int looks = 0;
    std::vector<std::string> problems;
    while (running > 0) {
        for (const auto& [file, moved] : {std::pair{path, false}, std::pair{path + ".1", true}}) {
            const std::optional<std::string> content = read_file(file);
            if (!content) continue;
            if (std::string why = check_generation(*content, moved); !why.empty()) {
                if (problems.size() < 5) problems.push_back(file + ": " + why);
            }
        }
        ++looks;
        for (int p = 0; p < 2; ++p) {
            int status = 0;
            if (exit_codes[p] < 0 && ::waitpid(children[p], &status, WNOHANG) == children[p]) {
                exit_codes[p] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                --running;
            }
        }
    }
    EXPECT_EQ(exit_codes[0], 0) << "a writer lost lines";
    EXPECT_EQ(exit_codes[1], 0) << "a writer lost lines";
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s) seen in " << looks
                                  << " looks, the first: " << problems.front();
    const std::optional<std::string> older = read_file(path + ".1");
    ASSERT_TRUE(older);
    EXPECT_EQ(check_generation(*older, true), "");
    EXPECT_EQ(check_generation(*read_file(path), false), "");
    // Each writer's lines that are left keep their order, and the very last line written, by
    // whichever writer finished last, is in the current file.
    std::vector<std::string> lines = split_lines(*older);
    const std::vector<std::string> current = split_lines(*read_file(path));
    lines.insert(lines.end(), current.begin(), current.end());
    int last_index[2] = {-1, -1};
    for (const std::string& l : lines) {
        const int p = expected.at(l);
        const int index = std::stoi(l.substr(l.find('#') + 1));
        EXPECT_GT(index, last_index[p]) << l;
        last_index[p] = index;
    }
    EXPECT_TRUE(std::max(last_index[0], last_index[1]) == per_process - 1) << current.back();
}

TEST_F(CycleLogFile, TheDefaultLimitIsOneMebibyte) {
    const std::string path = (dir / "vorn-guard.log").string();
    const std::string line = cycle_log_line(leap_day, "0123456789");
    {
        // Filled to exactly one line short of 1 MiB.
        std::ofstream(path, std::ios::binary) << std::string((1u << 20) - line.size(), '.');
    }
    cycle_log log(path);
    ASSERT_TRUE(log.append(leap_day, "0123456789"));
    EXPECT_EQ(fs::file_size(path), 1u << 20);
    EXPECT_FALSE(fs::exists(log.old_path()));
    ASSERT_TRUE(log.append(leap_day, "0123456789"));
    EXPECT_EQ(fs::file_size(log.old_path()), 1u << 20);
    EXPECT_EQ(read_file(path), line);
}

TEST_F(CycleLogFile, ThousandsOfAppendsLeaveNoDescriptorOpen) {
    cycle_log rolling((dir / "vorn-guard.log").string(), 4096);
    cycle_log failing((dir / "missing" / "vorn-guard.log").string());
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(rolling.append(leap_day + i, "cycle " + std::to_string(i)));
        ASSERT_FALSE(failing.append(leap_day + i, "cycle"));
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(fs::exists(rolling.old_path()));
}

}  // namespace
