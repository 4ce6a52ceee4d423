#pragma once

// Public-key login the way OpenSSH's client goes about it: the agent's keys, then the identity
// files ~/.ssh/config names for the host, then the default files. Internal to ssh/.

#include "ssh/deadline.h"

#include <string>
#include <vector>

struct ssh_session_struct;

namespace vorn::ssh {

struct key_attempt {
    bool accepted = false;
    bool hung_up = false;              // the server closed the connection meanwhile (MaxAuthTries)
    std::vector<std::string> offered;  // what was shown to the server, for the log
    std::vector<std::string> passed;   // files not offered and why (mode, passphrase, agent)
    bool unprotected = false;          // a file was passed over because others may read it
};

// Why OpenSSH would refuse to use the private key file with this owner and mode, or nothing: a
// file of ours that group or others may read, write or run.
std::string unprotected_key_reason(const std::string& path, unsigned owner, unsigned mode,
                                   unsigned we);

// Tries the keys in order until one is accepted. `identity_files` are the paths to try after the
// agent (config first, then the defaults); `use_agent` false for IdentitiesOnly. An encrypted
// file is opened with `passphrase`; nothing ever prompts.
key_attempt try_public_keys(ssh_session_struct* s, bool use_agent,
                            const std::vector<std::string>& identity_files,
                            const std::string& passphrase, clock_type::time_point deadline);

// "a, b and c" for the log; "none" when empty.
std::string joined(const std::vector<std::string>& items);

}  // namespace vorn::ssh
