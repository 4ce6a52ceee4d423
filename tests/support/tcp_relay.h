#pragma once

// A loopback TCP relay for end-to-end tests: put it between a client and the sandbox sshd to
// break the network at a chosen moment.
//
//   vorn::test::tcp_relay relay(details.port);   // listens on 127.0.0.1:relay.port()
//   ASSERT_TRUE(relay.ok());
//   ... connect the client to relay.port() instead of details.port ...
//   relay.cut();                                  // every open connection is reset now
//
// The relay runs on its own thread (one poll loop). Every control call below is synchronous:
// when it returns, the relay thread has applied it. Modes last until another mode is chosen.
//
//   pass()     forward both ways (the default). Resumes stalled connections.
//   stall()    stop forwarding in both directions on every connection, keep them open; new
//              connections are accepted (and connected to the target) but nothing flows. A
//              stalled relay reads nothing, so it sees a peer's end only after pass() or cut().
//   garbage()  new connections get a block of binary bytes instead of an SSH banner and are
//              never connected to the target; existing connections keep their mode.
//   refuse()   new connections are accepted and reset at once (the port stays ours, so pass()
//              can bring it back); existing connections are left alone.
//   cut()      reset every current connection, both sides, now (SO_LINGER 0: the peers see RST).
//   cut_after_server_bytes(n) / cut_after_client_bytes(n)
//              once a connection has carried n bytes from the server (or from the client),
//              counted from that connection's start, it forwards exactly those n bytes, closes
//              that side to the other peer (FIN, after the n bytes) and resets the source.
//              Applies to current and later connections until pass() (which clears both limits);
//              a connection already past n when the limit is set is reset at once.
//
// Counters: connections accepted in all (refused ones too), open now, and bytes forwarded in
// each direction over all connections. The destructor stops and joins the thread and closes
// every descriptor it opened; all descriptors are close-on-exec, so child processes started by
// a test (ssh, sshpass) never hold a connection open behind the relay's back.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vorn::test {

class tcp_relay {
  public:
    explicit tcp_relay(int target_port);
    ~tcp_relay();
    tcp_relay(const tcp_relay&) = delete;
    tcp_relay& operator=(const tcp_relay&) = delete;

    // False when the listener could not be set up; port() is then 0.
    bool ok() const { return port_ != 0; }
    int port() const { return port_; }

    void pass();
    void stall();
    void garbage();
    void refuse();
    void cut();
    void cut_after_server_bytes(std::size_t n);
    void cut_after_client_bytes(std::size_t n);

    std::size_t accepted() const { return accepted_.load(); }
    std::size_t open_connections() const { return open_.load(); }
    std::uint64_t server_bytes() const { return server_bytes_.load(); }
    std::uint64_t client_bytes() const { return client_bytes_.load(); }

    enum class mode { pass, stall, garbage, refuse };

  private:
    struct settings {
        mode how = mode::pass;
        std::size_t cut_server_at = 0;  // 0: no limit
        std::size_t cut_client_at = 0;
        std::uint64_t cuts = 0;  // how many cut() calls were made
    };

    template <typename Change>
    void apply(Change change);
    void run();
    void wake();

    int target_port_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;

    std::mutex mutex_;
    std::condition_variable applied_cv_;
    settings settings_;
    std::uint64_t requested_ = 0;  // settings generation asked for
    std::uint64_t applied_ = 0;    // settings generation the thread has taken in
    bool stop_ = false;

    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> server_bytes_{0};
    std::atomic<std::uint64_t> client_bytes_{0};

    std::thread thread_;
};

}  // namespace vorn::test
