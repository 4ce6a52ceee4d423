/*
 * Keeps one logged-in connection per exact login (host, port, user, password) in a mutex-guarded
 * map and lends it to one caller at a time. borrow reuses an idle entry, waits up to busy_wait for
 * a busy one, or logs in through the wrapped open and records the result. A borrowed_session gives
 * its entry back when destroyed, or erases it if a command reported the connection lost or a
 * protocol error. A thread started at the first give-back closes entries idle for `idle`;
 * cache_owner stops it when the last copy of the opener goes.
 */
#include "ssh/shared_logins.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::ssh {
namespace {

using steady = std::chrono::steady_clock;

// Everything that decides who is logged in and how: a connection serves only the same again.
struct login_key {
    // The password is part of the key, so logins differing only in password never share a
    // connection.
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    bool operator<(const login_key& o) const {
        return std::tie(host, port, user, password) < std::tie(o.host, o.port, o.user, o.password);
    }
};

// Busy from the moment a borrower claims or reserves it until its borrowed_session goes; busy
// entries are erased only by their holder.
struct kept_login {
    std::unique_ptr<session> connection;  // null while the first cycle is still logging in
    login_method accepted_by = login_method::none;
    bool busy = true;
    steady::time_point idle_since{};
};

struct cache_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<login_key, kept_login> logins;
    std::chrono::milliseconds idle{};
    bool stopping = false;
    std::thread closer;

    // Closes idle connections whose time is up; runs until the last opener goes.
    void close_idle() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            std::vector<std::unique_ptr<session>> expired;
            std::optional<steady::time_point> next;
            const steady::time_point now = steady::now();
            for (auto it = logins.begin(); it != logins.end();) {
                kept_login& k = it->second;
                // Example: idle 10 s, given back at t=0, closed on the first pass at or after t=10
                // s; another given back at t=4 s sets next to t=14 s. Placeholders (null
                // connection) are skipped.
                if (!k.busy && k.connection && now - k.idle_since >= idle) {
                    expired.push_back(std::move(k.connection));
                    it = logins.erase(it);
                    continue;
                }
                if (!k.busy && k.connection && (!next || k.idle_since + idle < *next)) {
                    next = k.idle_since + idle;
                }
                ++it;
            }
            if (!expired.empty()) {
                // Logging out talks to the servers: not with the lock held.
                lock.unlock();
                expired.clear();
                lock.lock();
                // The map may have changed while unlocked, so it is scanned again.
                continue;
            }
            if (next) {
                changed.wait_until(lock, *next);
            } else {
                changed.wait(lock);
            }
        }
    }

    // Called with the lock held, once something may wait to be closed.
    void start_closer() {
        if (!closer.joinable()) closer = std::thread([this] { close_idle(); });
    }
};

// A borrowed connection: commands go to the kept one; given back when this goes, or dropped
// when it broke on the way.
class borrowed_session final : public session {
  public:
    // connection points into the entry's unique_ptr, which stays put while the entry is busy.
    borrowed_session(std::shared_ptr<cache_state> state, login_key key, session* connection)
        : state_(std::move(state)), key_(std::move(key)), connection_(connection) {}
    ~borrowed_session() override {
        std::unique_ptr<session> closing;
        {
            std::lock_guard lock(state_->mutex);
            const auto found = state_->logins.find(key_);
            if (found != state_->logins.end()) {
                kept_login& k = found->second;
                k.busy = false;
                k.idle_since = steady::now();
                // closing outlives the lock_guard, so the logout runs unlocked; a kept connection
                // starts the closer if it is not running.
                if (broken_ || state_->stopping) {
                    closing = std::move(k.connection);
                    state_->logins.erase(found);
                } else {
                    state_->start_closer();
                }
            }
        }
        state_->changed.notify_all();
    }
    command_result channel_exec(const std::string& command) override {
        return watched(connection_->channel_exec(command));
    }
    command_result channel_exec(const std::string& command, const exec_input& input) override {
        return watched(connection_->channel_exec(command, input));
    }
    bool still_open() override { return connection_->still_open(); }

  private:
    command_result watched(command_result r) {
        // Only these failures mark it broken; a timed-out command leaves it kept.
        if (r.why == failure::connection_lost || r.why == failure::protocol_error) broken_ = true;
        return r;
    }

    std::shared_ptr<cache_state> state_;
    login_key key_;
    session* connection_;
    bool broken_ = false;
};

// Owned by the openers' copies: the last one stops the closer and logs out of what is idle.
struct cache_owner {
    std::shared_ptr<cache_state> state = std::make_shared<cache_state>();
    ~cache_owner() {
        std::vector<std::unique_ptr<session>> idle;
        {
            std::lock_guard lock(state->mutex);
            // Busy entries stay and are closed on give-back, which sees stopping; idle ones log
            // out after the join.
            state->stopping = true;
            for (auto it = state->logins.begin(); it != state->logins.end();) {
                if (!it->second.busy) {
                    idle.push_back(std::move(it->second.connection));
                    it = state->logins.erase(it);
                } else {
                    ++it;
                }
            }
        }
        state->changed.notify_all();
        if (state->closer.joinable()) state->closer.join();
    }
};

open_result borrow(const std::shared_ptr<cache_state>& state, const open_function& open,
                   const endpoint& where, std::chrono::milliseconds busy_wait) {
    const login_key key{where.host, where.port, where.user, where.password};
    std::unique_lock lock(state->mutex);
    for (;;) {
        const auto found = state->logins.find(key);
        if (found == state->logins.end()) break;
        kept_login& k = found->second;
        if (k.busy) {
            // Another cycle uses it (or is logging in): wait a little, else log in alone.
            const bool freed = state->changed.wait_for(lock, busy_wait, [&] {
                const auto again = state->logins.find(key);
                return again == state->logins.end() || !again->second.busy;
            });
            if (!freed) {
                lock.unlock();
                // This session is neither recorded nor shared: the caller owns it outright.
                return open(where);
            }
            continue;
        }
        k.busy = true;
        session* connection = k.connection.get();
        const login_method accepted_by = k.accepted_by;
        lock.unlock();
        // Asked without the lock, since it talks to the server; the busy mark keeps other cycles
        // off meanwhile.
        if (connection->still_open()) {
            open_result reused;
            reused.opened = std::make_unique<borrowed_session>(state, key, connection);
            reused.accepted_by = accepted_by;
            return reused;
        }
        // Cut while idle: dropped, and this cycle logs in anew.
        std::unique_ptr<session> dead;
        lock.lock();
        const auto same = state->logins.find(key);
        dead = std::move(same->second.connection);
        state->logins.erase(same);
        lock.unlock();
        dead.reset();
        lock.lock();
    }
    // A busy placeholder without a connection makes concurrent cycles for this login wait instead
    // of logging in twice.
    state->logins.emplace(key, kept_login{});
    lock.unlock();
    open_result made = open(where);
    lock.lock();
    const auto mine = state->logins.find(key);
    if (!made.opened) {
        // Waiters are woken, find no entry and log in themselves.
        state->logins.erase(mine);
        lock.unlock();
        state->changed.notify_all();
        return made;
    }
    mine->second.connection = std::move(made.opened);
    mine->second.accepted_by = made.accepted_by;
    // accepted_by and notice of this first login reach the caller; the entry stays busy until the
    // borrow is destroyed.
    made.opened = std::make_unique<borrowed_session>(state, key, mine->second.connection.get());
    return made;
}

}  // namespace

open_function sharing_logins(open_function open, std::chrono::milliseconds idle,
                             std::chrono::milliseconds busy_wait) {
    auto owner = std::make_shared<cache_owner>();
    owner->state->idle = idle;
    return [owner, open = std::move(open), busy_wait](const endpoint& where) {
        return borrow(owner->state, open, where, busy_wait);
    };
}

}  // namespace vorn::ssh
