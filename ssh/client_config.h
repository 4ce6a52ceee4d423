#pragma once

// What ~/.ssh/config (and the system's ssh_config) say for a host. HostName comes from libssh's
// own config reader; the keys libssh 0.10 does not keep (every IdentityFile, IdentitiesOnly,
// HostKeyAlias, the whole UserKnownHostsFile, ProxyJump as written, and Port and User for a jump
// host) are read here by OpenSSH's rules: the first value given for a key stays, Host and Match
// blocks decide what applies, Include is followed. The typed port and user always win for the
// target, as with `ssh -p PORT -l USER`. Internal to ssh/.

#include <string>
#include <vector>

namespace vorn::ssh {

struct client_config {
    std::string host_name;                // HostName, or the host asked for
    int port = 0;                         // Port; 0 when the config gives none
    std::string user;                     // User; empty when the config gives none
    std::vector<std::string> identities;  // IdentityFile the config names, in order, ~ expanded
    bool identities_only = false;         // IdentitiesOnly yes
    std::string host_key_alias;           // HostKeyAlias: the name known_hosts knows the host by
    std::string known_hosts;    // the first UserKnownHostsFile, ~ expanded; empty: default
    std::string proxy_jump;     // ProxyJump as written ("none" and unset both empty)
    std::string proxy_command;  // ProxyCommand, only to refuse it with its text
    std::string problem;        // the config could not be read
};

// `home` is where ~ points; `user` is the remote user (for Match user). Reads ~/.ssh/config, then
// /etc/ssh/ssh_config. Files that do not exist count as empty.
client_config read_client_config(const std::string& host, const std::string& user,
                                 const std::string& home);

// The same over the given files, in order (the first value given still stays).
client_config read_client_config(const std::string& host, const std::string& user,
                                 const std::string& home, const std::vector<std::string>& files);

// One jump host of a ProxyJump list: "[user@]host[:port]" or "ssh://[user@]host[:port]".
struct jump_hop {
    std::string user;  // empty: the jump host's config User, else our own login name
    std::string host;
    int port = 0;  // 0: the jump host's config Port, else 22
};

// The hops of a ProxyJump value in the order they are passed through; false when one cannot be
// read (the reason in `problem`).
bool parse_proxy_jump(const std::string& value, std::vector<jump_hop>& hops, std::string& problem);

}  // namespace vorn::ssh
