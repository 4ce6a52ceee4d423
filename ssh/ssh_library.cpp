#include "ssh/ssh_library.h"

namespace vorn::ssh {

// Placeholder until the libssh layer lands: every open fails.
std::int32_t ssh_init(std::int32_t) { return 0; }
std::int32_t ssh_open(const char*, std::int32_t, const char*, const char*) { return 0; }
const char* ssh_channel_exec(std::int32_t, const char*, std::int32_t*) { return nullptr; }
std::int32_t ssh_close(std::int32_t, const char*) { return 0; }

}  // namespace vorn::ssh

namespace vorn {
namespace {
ssh_entry_points real_entry_points() {
    return ssh_entry_points{.init = ssh::ssh_init,
                            .open = ssh::ssh_open,
                            .channel_exec = ssh::ssh_channel_exec,
                            .close = ssh::ssh_close};
}
}  // namespace

ssh_entry_points& ssh_api() {
    static ssh_entry_points api = real_entry_points();
    return api;
}

void reset_ssh_api() { ssh_api() = real_entry_points(); }

}  // namespace vorn
