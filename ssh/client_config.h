#pragma once

// What ~/.ssh/config (and the system's ssh_config) say for the typed host, read with libssh's own
// config reader. The typed port and user always win, as with `ssh -p PORT -l USER`.
// Internal to ssh/.

#include <string>
#include <vector>

namespace vorn::ssh {

struct client_config {
    std::string host_name;                // HostName, or the typed host
    std::vector<std::string> identities;  // IdentityFile the config names, home expanded
    std::string known_hosts;              // UserKnownHostsFile, home expanded; empty: the default
    std::string proxy;                    // ProxyCommand (ProxyJump arrives as one), for a refusal
    std::string problem;                  // the config could not be read
};

// `home` is where ~ points. Files that do not exist count as empty.
client_config read_client_config(const std::string& typed_host, const std::string& home);

}  // namespace vorn::ssh
