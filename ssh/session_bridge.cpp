// Interim: the session object over the handle-table entry points, until the libssh-backed
// session lands.
#include "ssh/session.h"
#include "ssh/ssh_library.h"

namespace vorn::ssh {
namespace {
// A session known only by its handle-table handle; commands and the close go through the table's
// entry points with that handle.
class bridged_session : public session {
public:
    explicit bridged_session(std::int32_t handle) : handle_(handle) {}
    ~bridged_session() override { ssh_close(handle_, nullptr); }
    command_result channel_exec(const std::string& command) override {
        command_result r;
        // Starts at -1: the entry point writes it only when the server sent an exit status, so an
        // untouched value leaves exit_status empty.
        std::int32_t status = -1;
        const char* text = ssh::ssh_channel_exec(handle_, command.c_str(), &status);
        // A null text stands for every failure of the entry point, and each is reported as
        // connection_lost with empty out and detail.
        if (text == nullptr) {
            r.why = failure::connection_lost;
            return r;
        }
        r.out = text;
        if (status >= 0) r.exit_status = status;
        return r;
    }

private:
    std::int32_t handle_;
};
}  // namespace

const char* failure_text(failure why) {
    switch (why) {
        case failure::none: return "ok";
        case failure::invalid_request: return "invalid request";
        case failure::name_not_resolved: return "host name not resolved";
        case failure::refused: return "connection refused or host unreachable";
        case failure::timed_out: return "timed out";
        case failure::auth_failed: return "authentication failed";
        case failure::host_key_changed: return "host key changed";
        case failure::host_key_other_type: return "host key of another type";
        case failure::known_hosts_unreadable: return "known_hosts unreadable";
        case failure::connection_lost: return "connection lost";
        case failure::protocol_error: return "protocol error";
    }
    return "unknown";
}

void ssh_init() { ssh::ssh_init(0); }

open_result ssh_open(const endpoint& where) {
    open_result r;
    const std::int32_t h = ssh::ssh_open(where.host.c_str(), where.port, where.user.c_str(),
                                         where.password.c_str());
    // A failed open gives handle 0, and every such failure is reported as refused, with no refusal
    // kind or detail.
    if (h <= 0) {
        r.why = failure::refused;
        return r;
    }
    r.opened = std::make_unique<bridged_session>(h);
    return r;
}
}  // namespace vorn::ssh
