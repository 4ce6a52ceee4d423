#include "alert/dispatch.h"
#include "alert/queue.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vorn::alert;
using vorn::alert_queue;
using vorn::channel;
using vorn::delivery_result;

const std::string hook_url =
    "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=secret-token-0123456789";

alert numbered_alert(int n) {
    alert a;
    a.kind = vorn::alert_kind::failure;
    a.summary = "【故障】 nginx @ host: 重启失败 #" + std::to_string(n);
    a.body = "服务器：host\n原因：line\twith\\tab";
    a.server = "host";
    a.service = "nginx";
    a.outcome = "重启失败";
    a.time = "2024-02-29 13:05:09";
    a.reason = "line\twith\\tab\r\n";
    return a;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A queue file in a fresh directory, a clock the test moves, channels it configures and a
// sender that fails while the service is down.
class AlertQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorn-queue-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = (dir / "conf.alert-queue").string();
        channel wecom{"1", "运维群", true, vorn::wecom_robot{}};
        std::get<vorn::wecom_robot>(wecom.config).secret.webhook_url = hook_url;
        channels["1"] = wecom;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::unique_ptr<alert_queue> make_queue(std::size_t capacity = alert_queue::default_capacity) {
        return std::make_unique<alert_queue>(
            path, [this] { return now.load(); }, capacity);
    }

    std::vector<std::string> send_due(alert_queue& queue) {
        return vorn::deliver_due(
            queue,
            [this](const std::string& id) -> std::optional<channel> {
                const auto it = channels.find(id);
                if (it == channels.end()) return std::nullopt;
                return it->second;
            },
            [this](const alert& a, const channel& c) {
                attempts.push_back({now.load(), a.summary});
                delivery_result r;
                r.delivered = !down;
                r.line = "alert to " + vorn::channel_title(c) +
                         (r.delivered ? ": delivered" : ": failed, HTTP 500");
                return r;
            });
    }

    fs::path dir;
    std::string path;
    std::atomic<std::int64_t> now{1'000'000};
    std::map<std::string, channel> channels;
    bool down = true;
    std::vector<std::pair<std::int64_t, std::string>> attempts;
};

TEST(AlertQueuePauses, PausesGrowToAnHour) {
    const std::vector<std::int64_t> expected{30, 60, 120, 300, 600, 1200, 2400, 3600, 3600};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(vorn::retry_pause(static_cast<int>(i) + 1), expected[i]) << i + 1;
    }
    EXPECT_EQ(vorn::retry_pause(1000000), vorn::longest_retry_pause);
}

TEST_F(AlertQueue, FailedAlertsAreRetriedOnScheduleAcrossARestartAndSentOnce) {
    const std::int64_t t0 = now;
    auto queue = make_queue();
    EXPECT_TRUE(queue->load().empty());
    EXPECT_TRUE(queue->add(numbered_alert(1), {"1"}).empty());

    std::vector<std::string> lines;
    // Every second for 2.5 hours; a restart at +1000 s; the service is back at +5000 s.
    for (std::int64_t t = t0; t <= t0 + 9000; ++t) {
        now = t;
        if (t == t0 + 1000) {
            queue.reset();  // the program quits...
            queue = make_queue();
            const std::vector<std::string> loaded = queue->load();  // ...and starts again
            EXPECT_TRUE(contains(loaded, "1 alerts still to send"))
                << testing::PrintToString(loaded);
            ASSERT_EQ(queue->entries().size(), 1u);
            EXPECT_EQ(queue->entries()[0].failures, 5);
            EXPECT_EQ(queue->entries()[0].message.reason, "line\twith\\tab\r\n");
        }
        if (t == t0 + 5000) down = false;
        for (std::string& line : send_due(*queue)) lines.push_back(std::move(line));
    }

    std::vector<std::int64_t> offsets;
    for (const auto& [at, summary] : attempts) offsets.push_back(at - t0);
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 30, 90, 210, 510, 1110, 2310, 4710, 8310}));
    EXPECT_TRUE(contains(lines, "HTTP 500; attempt 1, next in 30 s"));
    EXPECT_TRUE(contains(lines, "HTTP 500; attempt 7, next in 40 min"));
    EXPECT_TRUE(contains(lines, "HTTP 500; attempt 8, next in 1 h"));
    EXPECT_TRUE(contains(lines, "WeCom robot \"运维群\" (#1): delivered"));
    EXPECT_TRUE(queue->entries().empty());
    // The file stays for the channel's record of its delivery, with nothing waiting in it.
    ASSERT_EQ(queue->records().size(), 1u);
    EXPECT_FALSE(queue->records()[0].last_failed);

    // Another restart: nothing left to send again.
    auto again = make_queue();
    EXPECT_TRUE(again->load().empty());
    EXPECT_TRUE(again->due().empty());
}

TEST_F(AlertQueue, AFullQueueDropsTheOldestAndSaysSo) {
    auto queue = make_queue(100);
    std::vector<std::string> lines;
    for (int i = 0; i < 105; ++i) {
        for (std::string& line : queue->add(numbered_alert(i), {"1"})) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("alert queue full (100): dropped failure alert"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("#0\" for channel #1"), std::string::npos) << lines[0];
    ASSERT_EQ(queue->entries().size(), 100u);
    EXPECT_EQ(queue->entries().front().message.summary, numbered_alert(5).summary);

    // One alert for three channels is three entries; the file keeps the bound too.
    channels["2"] = channels["3"] = channels["1"];
    EXPECT_EQ(queue->add(numbered_alert(200), {"1", "2", "3"}).size(), 3u);
    auto smaller = std::make_unique<alert_queue>(
        path, [this] { return now.load(); }, 10);
    const std::vector<std::string> loaded = smaller->load();
    EXPECT_EQ(smaller->entries().size(), 10u);
    EXPECT_TRUE(contains(loaded, "alert queue full (10): dropped")) << loaded.size();
    EXPECT_EQ(smaller->entries().back().channel_id, "3");
}

TEST_F(AlertQueue, TheFileIsPrivateAndHoldsNoAddress) {
    auto queue = make_queue();
    ASSERT_TRUE(queue->add(numbered_alert(1), {"1"}).empty());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = vorn::test::read_file(path);
    EXPECT_NE(content.find("\t1\tfailure\t"), std::string::npos) << content;
    for (const std::string& secret : vorn::secrets_in(channels["1"])) {
        EXPECT_EQ(content.find(secret), std::string::npos) << secret;
    }
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(AlertQueue, NothingPlantedAtThePathsIsFollowedOrWrittenThrough) {
    const std::string victim = (dir / "victim").string();
    struct planted_case {
        const char* what;
        std::function<void()> plant;
        const char* load_line;  // what load says about it; empty for nothing
    };
    const std::vector<planted_case> cases = {
        {"a link at the queue's path", [&] { fs::create_symlink(victim, path); }, "cannot read"},
        {"a link at the temporary path", [&] { fs::create_symlink(victim, path + ".tmp"); }, ""},
        {"a FIFO at the queue's path", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "is not a queue file"},
        {"a file left over at the temporary path", [&] { std::ofstream(path + ".tmp") << "torn"; },
         ""},
    };
    for (const planted_case& c : cases) {
        std::error_code ignored;
        fs::remove(path, ignored);
        fs::remove(path + ".tmp", ignored);
        std::ofstream(victim) << "vorn-guard alert queue 1\n";
        c.plant();

        auto queue = make_queue();
        const std::vector<std::string> loaded = queue->load();  // must not hang on the FIFO
        if (std::string(c.load_line).empty()) {
            EXPECT_TRUE(loaded.empty()) << c.what << ": " << testing::PrintToString(loaded);
        } else {
            EXPECT_TRUE(contains(loaded, c.load_line))
                << c.what << ": " << testing::PrintToString(loaded);
        }
        EXPECT_TRUE(queue->entries().empty()) << c.what;
        EXPECT_TRUE(queue->add(numbered_alert(1), {"1"}).empty()) << c.what;

        EXPECT_EQ(vorn::test::read_file(victim), "vorn-guard alert queue 1\n") << c.what;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        auto reread = make_queue();
        reread->load();
        EXPECT_EQ(reread->entries().size(), 1u) << c.what;
    }
}

// A directory others may write (a shared folder a portable copy runs from): another user makes the
// queue, or its temporary file, before root runs. Nothing of theirs is loaded and sent to root's
// channels, and nothing of root's is written into, or put in place of, what they made.
TEST_F(AlertQueue, FilesOfAnotherUserAreNeitherLoadedNorReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own files as another user";
    constexpr uid_t other = 65534;
    {
        auto forger = make_queue();
        forger->add(numbered_alert(666), {"1"});
    }
    const std::string forged = vorn::test::read_file(path);
    ASSERT_NE(forged.find("#666"), std::string::npos);
    fs::remove(path);
    const std::string temp = path + ".tmp";
    const std::string victim = (dir / "victim").string();

    const auto plant_file = [](const std::string& at, const std::string& bytes, uid_t owner) {
        std::ofstream(at, std::ios::binary) << bytes;
        ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
    };
    struct planted_case {
        const char* what;
        std::function<void()> plant;
        std::string planted_at;  // what must stay as it was planted; empty when the queue is ours
        const char* load_line;
        const char* save_line;
    };
    const std::vector<planted_case> cases = {
        {"another user's queue, writable by all", [&] { plant_file(path, forged, other); }, path,
         "belongs to another user (uid 65534)", "belongs to another user (uid 65534)"},
        {"another user's FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
             ASSERT_EQ(::chown(path.c_str(), other, other), 0);
         },
         path, "belongs to another user", "belongs to another user"},
        {"another user's link to a queue of root's",
         [&] {
             plant_file(victim, forged, 0);
             fs::create_symlink(victim, path);
             ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
         },
         path, "cannot read", "belongs to another user"},
        {"another user's file at the temporary path", [&] { plant_file(temp, forged, other); },
         temp, "", "belongs to another user (uid 65534)"},
        {"root's own queue, writable by all", [&] { plant_file(path, forged, 0); }, "",
         "1 alerts still to send", ""},
    };
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path(), ignored);
        c.plant();
        struct stat before {};
        if (!c.planted_at.empty()) {
            ASSERT_EQ(::lstat(c.planted_at.c_str(), &before), 0);
        }
        const std::string planted_bytes =
            S_ISREG(before.st_mode) ? vorn::test::read_file(c.planted_at) : std::string();

        auto queue = make_queue();
        const std::vector<std::string> loaded = queue->load();  // must not hang on the FIFO
        if (std::string(c.load_line).empty()) {
            EXPECT_TRUE(loaded.empty()) << testing::PrintToString(loaded);
        } else {
            EXPECT_TRUE(contains(loaded, c.load_line)) << testing::PrintToString(loaded);
        }
        const bool ours = c.planted_at.empty();
        ASSERT_EQ(queue->entries().size(), ours ? 1u : 0u);

        const std::vector<std::string> saved = queue->add(numbered_alert(1), {"1"});
        EXPECT_EQ(queue->entries().size(), ours ? 2u : 1u) << "kept in memory at least";
        if (ours) {
            EXPECT_TRUE(saved.empty()) << testing::PrintToString(saved);
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            continue;
        }
        EXPECT_TRUE(contains(saved, c.save_line)) << testing::PrintToString(saved);
        EXPECT_TRUE(contains(saved, "kept in memory only")) << testing::PrintToString(saved);
        struct stat after {};
        ASSERT_EQ(::lstat(c.planted_at.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, other);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(vorn::test::read_file(c.planted_at), planted_bytes);
        }
        if (fs::exists(victim)) {
            EXPECT_EQ(vorn::test::read_file(victim), forged);
        }
        // Once it has gone, the queue is ours again and holds only what this run queued.
        fs::remove(c.planted_at);
        EXPECT_TRUE(queue->add(numbered_alert(2), {"1"}).empty());
        auto reread = make_queue();
        reread->load();
        ASSERT_EQ(reread->entries().size(), 2u);
        for (const auto& e : reread->entries()) {
            EXPECT_EQ(e.message.summary.find("#666"), std::string::npos);
        }
    }
}

TEST_F(AlertQueue, DamagedFilesGiveWhatCanBeRead) {
    // A good file to take lines from.
    {
        auto writer = make_queue();
        writer->add(numbered_alert(1), {"1"});
        writer->add(numbered_alert(2), {"1"});
    }
    const std::string good = vorn::test::read_file(path);
    const std::size_t first_end = good.find('\n');
    const std::size_t second_end = good.find('\n', first_end + 1);
    const std::string header = good.substr(0, first_end + 1);
    const std::string line1 = good.substr(first_end + 1, second_end - first_end);
    const std::string line2 = good.substr(second_end + 1);
    std::string bad_kind = line1;
    bad_kind.replace(bad_kind.find("\tfailure\t"), 9, "\tpanic\t");

    struct damage_case {
        const char* what;
        std::string content;
        std::size_t entries;
        const char* line;
    };
    const std::vector<damage_case> cases = {
        {"header only", header, 0, ""},
        {"empty file", "", 0, "is not a queue file"},
        {"another format", "[alerts]\n" + line1, 0, "is not a queue file"},
        {"a garbage line and a torn last line", header + line1 + "garbage\n" + line2.substr(0, 20),
         1, "skipped 2 unreadable entries"},
        {"the same number twice", header + line1 + line1 + line2, 2, "skipped 1 unreadable"},
        {"an unknown kind", header + bad_kind + line2, 1, "skipped 1 unreadable"},
        {"a line without tabs", header + "1\n" + line2, 1, "skipped 1 unreadable"},
    };
    for (const damage_case& c : cases) {
        std::ofstream(path, std::ios::trunc | std::ios::binary) << c.content;
        auto queue = make_queue();
        const std::vector<std::string> lines = queue->load();
        EXPECT_EQ(queue->entries().size(), c.entries) << c.what;
        if (std::string(c.line).empty()) {
            EXPECT_TRUE(lines.empty()) << c.what << ": " << testing::PrintToString(lines);
        } else {
            EXPECT_TRUE(contains(lines, c.line)) << c.what << ": " << testing::PrintToString(lines);
        }
    }
    // Numbers go on after the highest one read, so an old entry's outcome never hits a new one.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << header + line2;
    auto queue = make_queue();
    queue->load();
    queue->add(numbered_alert(3), {"1"});
    ASSERT_EQ(queue->entries().size(), 2u);
    EXPECT_GT(queue->entries()[1].number, queue->entries()[0].number);
}

// A count no run of ours reaches (a file edited by hand, or damaged) must neither overflow nor
// lose the alert: it is read as the largest count kept, and the alert waits the longest pause.
TEST_F(AlertQueue, AHugeFailureCountIsClampedAndTheAlertKept) {
    {
        auto writer = make_queue();
        writer->add(numbered_alert(1), {"1"});
    }
    const std::string good = vorn::test::read_file(path);
    const std::string field = "\tfailure\t0\t";
    ASSERT_NE(good.find(field), std::string::npos) << good;
    constexpr int most = alert_queue::most_failures;
    struct count_case {
        std::string text;
        int read;
    };
    const std::vector<count_case> cases = {
        {"7", 7},
        {std::to_string(most), most},
        {std::to_string(most + 1), most},
        {"2147483647", most},
        {"2147483648", most},
        {"99999999999999999999", most},
        {"0000000000000000000000000000000000000012", 12},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string content = good;
        content.replace(content.find(field), field.size(), "\tfailure\t" + c.text + "\t");
        std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
        auto queue = make_queue();
        const std::vector<std::string> loaded = queue->load();
        ASSERT_EQ(queue->entries().size(), 1u) << testing::PrintToString(loaded);
        EXPECT_EQ(queue->entries()[0].failures, c.read);

        const std::vector<std::string> lines = send_due(*queue);
        ASSERT_EQ(queue->entries().size(), 1u) << testing::PrintToString(lines);
        EXPECT_LE(queue->entries()[0].failures, most);
        EXPECT_GE(queue->entries()[0].failures, std::min(c.read + 1, most));
        EXPECT_EQ(queue->next_attempt_at(), now.load() + vorn::longest_retry_pause);
        EXPECT_TRUE(contains(lines, "attempt ")) << testing::PrintToString(lines);
    }
}

// A queue time edited into the file, at either end of the 64 bits, still gives a readable age
// when a full queue drops the entry (the subtraction must not overflow).
TEST_F(AlertQueue, AnEntryWithAnExtremeQueueTimeIsDroppedWithAReadableAge) {
    struct age_case {
        std::string queued_at;
        std::string age;
    };
    const std::vector<age_case> cases = {
        {"-9223372036854775808",
         std::to_string(std::numeric_limits<std::int64_t>::max() / 3600) + " h ago"},
        {"9223372036854775807", "queued 0 s ago"},
    };
    for (const age_case& c : cases) {
        SCOPED_TRACE(c.queued_at);
        {
            auto writer = make_queue();
            writer->add(numbered_alert(1), {"1"});
            writer->add(numbered_alert(2), {"1"});
        }
        std::string content = vorn::test::read_file(path);
        const std::string first = "\tfailure\t0\t" + std::to_string(now.load()) + "\t";
        const std::size_t at = content.find(first);
        ASSERT_NE(at, std::string::npos) << content;
        content.replace(at, first.size(), "\tfailure\t0\t" + c.queued_at + "\t");
        std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
        auto queue = make_queue(1);
        const std::vector<std::string> lines = queue->load();
        ASSERT_EQ(queue->entries().size(), 1u);
        EXPECT_EQ(queue->entries()[0].message.summary, numbered_alert(2).summary);
        EXPECT_TRUE(contains(lines, c.age)) << testing::PrintToString(lines);
    }
}

TEST_F(AlertQueue, AClockSetBackDoesNotHoldAlerts) {
    auto queue = make_queue();
    queue->add(numbered_alert(1), {"1"});
    send_due(*queue);  // fails: next attempt in 30 s
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(queue->due().empty());
    EXPECT_EQ(queue->next_attempt_at(), now + 30);

    now -= 86400;
    EXPECT_EQ(queue->due().size(), 1u);
    EXPECT_EQ(queue->next_attempt_at(), now.load());
}

TEST_F(AlertQueue, AlertsForChannelsGoneOrDisabledAreDroppedWithALine) {
    channels["off"] = channels["1"];
    channels["off"].id = "off";
    channels["off"].enabled = false;
    down = false;
    auto queue = make_queue();
    queue->add(numbered_alert(1), {"gone", "off", "1"});
    const std::vector<std::string> lines = send_due(*queue);
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("dropped: channel #gone is no longer configured"), std::string::npos);
    EXPECT_NE(lines[1].find("dropped: channel #off is disabled"), std::string::npos);
    EXPECT_NE(lines[2].find("(#1): delivered"), std::string::npos);
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_TRUE(queue->entries().empty());
}

TEST_F(AlertQueue, TwoSendersAtOnceSendEachAlertOnce) {
    auto queue = make_queue();
    for (int i = 0; i < 10; ++i) queue->add(numbered_alert(i), {"1"});
    std::mutex counted;
    std::map<std::string, int> sent;
    const auto sender = [&](const alert& a, const channel&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(counted);
        ++sent[a.summary];
        delivery_result r;
        r.delivered = true;
        r.line = "delivered";
        return r;
    };
    const auto lookup = [this](const std::string& id) -> std::optional<channel> {
        return channels.at(id);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { vorn::deliver_due(*queue, lookup, sender); });
    }
    // Meanwhile the window's thread goes on adding.
    queue->add(numbered_alert(99), {"1"});
    for (std::thread& t : threads) t.join();
    vorn::deliver_due(*queue, lookup, sender);
    EXPECT_EQ(sent.size(), 11u);
    for (const auto& [summary, count] : sent) EXPECT_EQ(count, 1) << summary;
    EXPECT_TRUE(queue->entries().empty());
}

}  // namespace
