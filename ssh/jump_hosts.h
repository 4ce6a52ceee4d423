#pragma once

// The jump hosts of one session (ProxyJump): which hosts in which order, as the config makes
// them, and the chain that carries the next connection through the last one logged in to. The
// logins themselves are the session's. Internal to ssh/.

#include "ssh/client_config.h"
#include "ssh/connection.h"
#include "ssh/deadline.h"
#include "ssh/tcp_connect.h"

#include <string>
#include <vector>

namespace vorn::ssh {

// One jump host as the config makes it: its HostName, Port and User unless the ProxyJump entry
// names them.
struct hop_plan {
    std::string label;  // "jump host host:port", for reasons
    client_config config;
    int port = 22;
    std::string user;
};

// The jump hosts in the order they are passed through, as OpenSSH goes: the first hop's own
// ProxyJump comes before it, the later hops' are not looked at. `home` is where ~ points.
step_result plan_hops(const std::string& proxy_jump, const std::string& home,
                      std::vector<hop_plan>& plans);

// The jump hosts of one session, first to last, each logged in through the one before. Torn down
// from the target's side: each bridge ends before the session it runs over.
class jump_chain {
  public:
    jump_chain();
    jump_chain(const jump_chain&) = delete;
    jump_chain& operator=(const jump_chain&) = delete;
    ~jump_chain();

    bool empty() const;
    // Takes over the logged-in connection to the next jump host; `label` names it in reasons.
    void add(std::string label, connection c);

    // A socket to `host`:`port` as the last jump host reaches it. A forward it had before (a
    // connection given up for a second try) ends first, so only one thread uses the session.
    connect_result open_forward(const std::string& host, int port, clock_type::time_point deadline);

  private:
    struct hop_link;
    std::vector<hop_link> hops_;
};

}  // namespace vorn::ssh
