#include "alert/channel_state.h"
#include "alert/dispatch.h"
#include "alert/queue.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vorn::alert;
using vorn::alert_queue;
using vorn::channel;
using vorn::channel_state;
using vorn::delivery_result;

const std::string header = "vorn-guard alert queue 1\n";

// One waiting alert as every version of the queue file writes it.
std::string entry(int number, const std::string& channel_id, int failures,
                  std::int64_t next_attempt_at) {
    return std::to_string(number) + "\t" + channel_id + "\tfailure\t" + std::to_string(failures) +
           "\t1000\t" + std::to_string(next_attempt_at) +
           "\t【故障】 nginx\t服务器：host\thost\tnginx\t重启失败\t2024-02-29 13:05:09\treason\n";
}

channel_state state(std::string id, std::size_t pending, std::int64_t delivered,
                    std::int64_t failed, bool failing, std::string error = {}) {
    return {std::move(id), pending, delivered, failed, failing, std::move(error)};
}

class ChannelStates : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorn-states-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = (dir / "conf-alerts.queue").string();
        for (const char* id : {"1", "2"}) {
            channel c{id, std::string("群") + id, true, vorn::wecom_robot{}};
            std::get<vorn::wecom_robot>(c.config).secret.webhook_url =
                "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k";
            channels[id] = c;
        }
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::unique_ptr<alert_queue> make_queue() {
        return std::make_unique<alert_queue>(path, [this] { return now; });
    }
    // Sends what is due; channel "2" refuses with `answer` while `down`.
    std::vector<std::string> send_due(alert_queue& queue, const std::string& answer) {
        return vorn::deliver_due(
            queue,
            [this](const std::string& id) -> std::optional<channel> {
                const auto it = channels.find(id);
                if (it == channels.end()) return std::nullopt;
                return it->second;
            },
            [&](const alert&, const channel& c) {
                delivery_result r;
                r.delivered = !(down && c.id == "2");
                r.answer = r.delivered ? "errcode 0" : answer;
                r.line = c.id + (r.delivered ? " delivered" : " failed");
                return r;
            });
    }

    fs::path dir;
    std::string path;
    std::int64_t now = 5000;
    std::map<std::string, channel> channels;
    bool down = true;
};

// What the dialog shows comes from the file as this or an earlier version left it.
TEST_F(ChannelStates, ReadFromTheQueueFileOfThisAndEarlierVersions) {
    const struct {
        const char* what;
        std::string content;
        std::vector<channel_state> expected;
    } cases[] = {
        {"an earlier version's file: failed attempts tell when the channel last failed",
         header + entry(1, "1", 3, 2000) + entry(2, "1", 0, 1000) + entry(3, "2", 0, 1000),
         {state("1", 2, 0, 2000 - vorn::retry_pause(3), true), state("2", 1, 0, 0, false)}},
        {"records of both outcomes, one with alerts waiting",
         header + entry(4, "2", 1, 930) + "channel\t1\t500\t0\tok\t\n" +
             "channel\t2\t400\t900\tfailed\tHTTP 500: {\"errcode\":93000}\n",
         {state("1", 0, 500, 0, false),
          state("2", 1, 400, 900, true, "HTTP 500: {\"errcode\":93000}")}},
        {"a record outranks what an entry's count says",
         header + entry(5, "1", 2, 1500) + "channel\t1\t1600\t1400\tok\told answer\n",
         {state("1", 1, 1600, 1400, false, "old answer")}},
        {"an answer with line breaks and tabs comes back as one line",
         header + "channel\t2\t0\t900\tfailed\tbad\\tgateway\\nnext line\n",
         {state("2", 0, 0, 900, true, "bad gateway next line")}},
        {"damaged records are skipped, the first of an id is kept",
         header + "channel\t1\t10\t0\tok\t\n" + "channel\t1\t20\t0\tok\t\n" +
             "channel\t2\t10\t0\tmaybe\t\n" + "channel\t2\tsoon\t0\tok\t\n" +
             "channel\t2\t1\t2\tok\n" + "channel\t\t1\t2\tok\t\n",
         {state("1", 0, 10, 0, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(path, std::ios::trunc | std::ios::binary) << c.content;
        auto queue = make_queue();
        queue->load();
        EXPECT_EQ(vorn::channel_states(*queue), c.expected);
    }
}

TEST_F(ChannelStates, DeliveriesAndFailuresAreRecordedAndOutliveARestart) {
    auto queue = make_queue();
    alert a;
    a.summary = "【故障】 nginx";
    queue->add(a, {"1", "2"});
    send_due(*queue, "HTTP 500\tbusy");
    EXPECT_EQ(vorn::channel_states(*queue),
              (std::vector<channel_state>{state("1", 0, 5000, 0, false),
                                          state("2", 1, 0, 5000, true, "HTTP 500 busy")}));

    // A restart reads the same; the service is back at the next attempt.
    queue = make_queue();
    queue->load();
    EXPECT_EQ(vorn::channel_states(*queue)[1], state("2", 1, 0, 5000, true, "HTTP 500 busy"));
    now += vorn::retry_pause(1);
    down = false;
    send_due(*queue, "");
    EXPECT_EQ(vorn::channel_states(*queue)[1], state("2", 0, 5030, 5000, false, "HTTP 500 busy"));
    EXPECT_TRUE(fs::exists(path)) << "the records keep the file";

    // A channel no longer configured loses its record at the next sending, so a new channel
    // given its id starts blank; the last record gone, so is the file.
    channels.erase("1");
    queue->add(a, {"2"});
    send_due(*queue, "");
    ASSERT_EQ(vorn::channel_states(*queue).size(), 1u);
    EXPECT_EQ(vorn::channel_states(*queue)[0].channel_id, "2");
    channels.erase("2");
    send_due(*queue, "");
    EXPECT_TRUE(vorn::channel_states(*queue).empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST(StartedFailing, OnlyChannelsThatTurnToFailing) {
    const channel_state ok = state("1", 0, 500, 0, false);
    const channel_state failing = state("1", 1, 500, 600, true, "HTTP 500");
    const channel_state failing_again = state("1", 1, 500, 700, true, "timeout");
    const channel_state failed_after_a_delivery = state("1", 1, 650, 700, true, "HTTP 502");
    const channel_state older_file = state("1", 1, 0, 400, true);
    const channel_state other_failing = state("2", 1, 0, 600, true);
    const struct {
        const char* what;
        std::vector<channel_state> before;
        std::vector<channel_state> now;
        std::vector<std::string> expected;
    } cases[] = {
        {"delivering, then failing", {ok}, {failing}, {"1"}},
        {"failing on and on", {failing}, {failing_again}, {}},
        {"a delivery between two failures starts a new run",
         {failing},
         {failed_after_a_delivery},
         {"1"}},
        {"unknown before (a first look)", {}, {failing, other_failing}, {"1", "2"}},
        {"failing as an earlier file said, still failing",
         {older_file},
         {state("1", 1, 0, 700, true, "timeout")},
         {}},
        {"recovering", {failing}, {ok}, {}},
        {"a channel gone", {failing}, {}, {}},
        {"nothing changes", {ok, other_failing}, {ok, other_failing}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorn::started_failing(c.before, c.now), c.expected) << c.what;
    }
}

}  // namespace
