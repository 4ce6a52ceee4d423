#pragma once

// The host key check of one open: reading ~/.ssh/known_hosts, the host key algorithms to ask
// for, OpenSSH's verdict on the key the server shows, and recording a new host. Internal to ssh/.

#include "ssh/deadline.h"

#include <string>
#include <vector>

struct addrinfo;
struct ssh_session_struct;

namespace vorn::ssh {

struct known_host_entry;

struct known_hosts_file {
    std::string configured;  // the config's UserKnownHostsFile; empty: ~/.ssh/known_hosts
    std::string home;
    std::string path;
    bool discard = false;  // /dev/null: nothing is read and a new host is not recorded
    std::string text;
    std::string passed_over;  // why the file was not read (a link not followed), for the notice
};

// Reads the whole file (`configured`, or ~/.ssh/known_hosts). A file that exists but cannot be read refuses the connection: treating it
// as empty would record the host again and hide whatever it holds. A link that is not followed
// counts as no file, as it does for OpenSSH's home; the host is then not recorded there either.
step_result read_known_hosts(known_hosts_file& file);

// The host key algorithms to offer: those of keys recorded for this host first, as OpenSSH does,
// so a server with several keys shows the one we know.
std::string host_key_algorithms(const std::vector<std::string>& recorded_types);

// Checks the server's key as OpenSSH would and records a new host. A key that could only be
// vouched for by a certificate is refused, since we cannot see one (see certificate_lines).
// What did not stop the login but should be known (the host not recorded) goes to `notice`.
// `addresses` are the server's, for a second short look at what it offers; null for a server
// reached through a jump host.
step_result verify_host_key(ssh_session_struct* s, const known_hosts_file& file,
                            const std::vector<known_host_entry>& entries, const std::string& name,
                            const std::string& bare_name, const addrinfo* addresses,
                            clock_type::time_point deadline, std::string& notice);

}  // namespace vorn::ssh
