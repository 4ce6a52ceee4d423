#pragma once

// The hosts an ssh config names one by one (Host lines without patterns), each with the server,
// port and user a login to it would use: what a new guard can be filled in from.

#include <string>
#include <vector>

namespace vorn::ssh {

struct config_host {
    std::string alias;      // the name as written on its Host line
    std::string host_name;  // HostName, or the alias when the config gives none
    int port = 0;           // 0: the config gives none
    std::string user;       // empty: the config gives none
};

struct config_host_list {
    std::vector<config_host> hosts;  // in the order first named, each name once
    std::string problem;             // why the config could not be read; then no hosts
};

// The names on the Host lines of `files.front()` and of what it Includes (followed and checked as
// a login follows them, from every block): a pattern with '*' or '?', a negated one and a list
// with ',' are not one host. Match blocks name none. Each name is resolved over all of `files`,
// as a login to it reads them.
config_host_list list_config_hosts(const std::string& home, const std::vector<std::string>& files);

// ~/.ssh/config's hosts, resolved over it and /etc/ssh/ssh_config. Nothing without a home.
config_host_list list_config_hosts(const std::string& home);
// The same for the home a login of ours uses.
config_host_list list_config_hosts();

}  // namespace vorn::ssh
