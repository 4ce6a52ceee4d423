#pragma once

#include "ssh/config_hosts.h"
#include "ssh/session.h"

namespace vorn {

// The SSH layer's two entry points as the program reaches them: the SSH stack (libssh and its
// libcrypto) lives in the module vorn-guard-ssh.so, loaded at the first connection (or the first
// look at the user's SSH config), not at start. Where the module cannot be loaded, the connection
// fails as a protocol error naming the reason, and no config hosts are offered.
ssh::open_result ssh_open_on_demand(const ssh::endpoint& where);
ssh::config_host_list list_config_hosts_on_demand();

// What the module hands the program; the entry point's number changes whenever this does.
struct ssh_functions {
    ssh::open_result (*open)(const ssh::endpoint& where);
    ssh::config_host_list (*list_config_hosts)();
};

inline constexpr const char* ssh_module_file = "vorn-guard-ssh.so";
inline constexpr const char* ssh_module_entry = "vorn_ssh_functions_1";

}  // namespace vorn
