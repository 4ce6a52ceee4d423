// Logins shared between the cycles of one round: the same login is made once, another user,
// port, host or password never rides on it, one cycle at a time uses it, and a connection that
// broke, was cut while idle or stayed idle too long is not handed out again.

#include "ssh/shared_logins.h"
#include "support/fake_ssh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

int count_of(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// One cycle's use of a login: open, one command, give it back.
bool use(const ssh::open_function& open, const ssh::endpoint& where) {
    ssh::open_result r = open(where);
    if (!r.opened) return false;
    return r.opened->channel_exec("echo ok").why == ssh::failure::none;
}

const ssh::endpoint base{"10.0.0.5", 22, "ops", "pw"};

struct login_case {
    const char* name;
    ssh::endpoint second;
    int logins;
};

class SharedLogins : public ::testing::TestWithParam<login_case> {};

TEST_P(SharedLogins, OnlyTheSameLoginIsShared) {
    auto server = std::make_shared<fake_server>();
    server->accepted_by = ssh::login_method::public_key;
    const ssh::open_function open = ssh::sharing_logins(fake_seams(server).open, 60s);
    ASSERT_TRUE(use(open, base));
    ssh::open_result second = open(GetParam().second);
    ASSERT_TRUE(second.opened);
    // A borrowed login says how the server took it, as the first login did.
    EXPECT_EQ(second.accepted_by, ssh::login_method::public_key);
    second.opened.reset();
    EXPECT_EQ(count_of(server->calls(), "open "), GetParam().logins);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, SharedLogins,
    ::testing::Values(login_case{"same", base, 1},
                      login_case{"other_user", {"10.0.0.5", 22, "root", "pw"}, 2},
                      login_case{"other_port", {"10.0.0.5", 2222, "ops", "pw"}, 2},
                      login_case{"other_host", {"10.0.0.6", 22, "ops", "pw"}, 2},
                      login_case{"other_password", {"10.0.0.5", 22, "ops", "wrong"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharedLoginsUse, OneCycleAtATimeTheSecondWaitsAndBorrows) {
    auto server = std::make_shared<fake_server>();
    const ssh::open_function open = ssh::sharing_logins(fake_seams(server).open, 60s, 5s);
    ssh::open_result first = open(base);
    ASSERT_TRUE(first.opened);
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        EXPECT_TRUE(use(open, base));
        second_done = true;
    });
    std::this_thread::sleep_for(100ms);
    // Still held by the first cycle: the second has neither logged in nor run anything.
    EXPECT_FALSE(second_done);
    EXPECT_EQ(first.opened->channel_exec("first").why, ssh::failure::none);
    first.opened.reset();
    second.join();
    const std::vector<std::string> calls = server->calls();
    EXPECT_EQ(count_of(calls, "open "), 1);
    EXPECT_EQ(count_of(calls, "close"), 0);
    // The first cycle's command came before the second's.
    const auto first_at = std::find(calls.begin(), calls.end(), "exec first");
    const auto second_at = std::find(calls.begin(), calls.end(), "exec echo ok");
    EXPECT_LT(first_at, second_at);
}

TEST(SharedLoginsUse, ABusyLoginWaitedForTooLongGivesALoginOfItsOwn) {
    auto server = std::make_shared<fake_server>();
    const ssh::open_function open = ssh::sharing_logins(fake_seams(server).open, 60s, 50ms);
    ssh::open_result first = open(base);
    ASSERT_TRUE(first.opened);
    EXPECT_TRUE(use(open, base));
    EXPECT_EQ(count_of(server->calls(), "open "), 2);
}

TEST(SharedLoginsUse, ABrokenConnectionIsDroppedAndTheNextCycleLogsInAnew) {
    auto server = std::make_shared<fake_server>();
    server->losses[1] = lost::after_sent;
    const ssh::open_function open = ssh::sharing_logins(fake_seams(server).open, 60s);
    EXPECT_FALSE(use(open, base));
    EXPECT_EQ(count_of(server->calls(), "close"), 1);
    server->losses.clear();
    EXPECT_TRUE(use(open, base));
    EXPECT_EQ(count_of(server->calls(), "open "), 2);
}

TEST(SharedLoginsUse, AConnectionCutWhileIdleIsReplaced) {
    auto server = std::make_shared<fake_server>();
    const ssh::open_function open = ssh::sharing_logins(fake_seams(server).open, 60s);
    ASSERT_TRUE(use(open, base));
    {
        std::lock_guard lock(server->mutex);
        server->cut = true;
    }
    EXPECT_TRUE(use(open, base));
    const std::vector<std::string> calls = server->calls();
    EXPECT_EQ(count_of(calls, "open "), 2);
    EXPECT_EQ(count_of(calls, "probe"), 1);
    EXPECT_EQ(count_of(calls, "close"), 1);
}

TEST(SharedLoginsUse, AFailedLoginIsNotKept) {
    auto server = std::make_shared<fake_server>();
    server->open_failure = ssh::failure::auth_failed;
    const ssh::open_function open = ssh::sharing_logins(fake_seams(server).open, 60s);
    EXPECT_FALSE(use(open, base));
    server->open_failure = ssh::failure::none;
    EXPECT_TRUE(use(open, base));
    EXPECT_EQ(count_of(server->calls(), "open "), 2);
}

TEST(SharedLoginsUse, AnIdleConnectionIsClosedAfterItsIdleTimeAndWhenTheLastOpenerGoes) {
    auto server = std::make_shared<fake_server>();
    {
        const ssh::open_function open = ssh::sharing_logins(fake_seams(server).open, 50ms);
        ASSERT_TRUE(use(open, base));
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (count_of(server->calls(), "close") == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(count_of(server->calls(), "close"), 1);
        ASSERT_TRUE(use(open, base));
        EXPECT_EQ(count_of(server->calls(), "open "), 2);
    }
    auto other = std::make_shared<fake_server>();
    {
        const ssh::open_function open = ssh::sharing_logins(fake_seams(other).open, 60s);
        ASSERT_TRUE(use(open, base));
        EXPECT_EQ(count_of(other->calls(), "close"), 0);
    }
    EXPECT_EQ(count_of(other->calls(), "close"), 1);
}

}  // namespace
}  // namespace vorn::test
