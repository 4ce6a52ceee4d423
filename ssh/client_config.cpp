#include "ssh/client_config.h"

#include <libssh/libssh.h>

#include <sys/stat.h>

#include <memory>

namespace vorn::ssh {
namespace {

struct session_deleter {
    void operator()(ssh_session s) const { ssh_free(s); }
};

// libssh hands back "~/..." and "%d/..." unexpanded.
std::string expand_home(const std::string& path, const std::string& home) {
    if (path.rfind("~/", 0) == 0) return home + path.substr(1);
    if (path.rfind("%d/", 0) == 0) return home + path.substr(2);
    return path;
}

std::string option(ssh_session s, ssh_options_e which) {
    char* value = nullptr;
    if (ssh_options_get(s, which, &value) != SSH_OK || value == nullptr) return {};
    std::string out = value;
    ssh_string_free_char(value);
    return out;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

client_config read_client_config(const std::string& typed_host, const std::string& home) {
    client_config config;
    config.host_name = typed_host;
    // A scratch session: only its options are looked at, it never connects.
    const std::unique_ptr<ssh_session_struct, session_deleter> s(ssh_new());
    if (!s) {
        config.problem = "cannot create a session to read the ssh config";
        return config;
    }
    const std::string default_identity = option(s.get(), SSH_OPTIONS_IDENTITY);
    if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, typed_host.c_str()) != SSH_OK) {
        config.problem = ssh_get_error(s.get());
        return config;
    }
    // The user's file first: as in OpenSSH, the first value given for an option stays.
    for (const std::string& file : {home + "/.ssh/config", std::string("/etc/ssh/ssh_config")}) {
        if (!home.empty() && exists(file) && ssh_options_parse_config(s.get(), file.c_str()) != 0) {
            config.problem = file + ": " + ssh_get_error(s.get());
            return config;
        }
    }
    if (std::string name = option(s.get(), SSH_OPTIONS_HOST); !name.empty()) {
        config.host_name = name;
    }
    // libssh 0.10 lets us see one IdentityFile: the last one the config gives for the host.
    if (std::string identity = option(s.get(), SSH_OPTIONS_IDENTITY);
        !identity.empty() && identity != default_identity) {
        config.identities.push_back(expand_home(identity, home));
    }
    config.known_hosts = expand_home(option(s.get(), SSH_OPTIONS_KNOWNHOSTS), home);
    config.proxy = option(s.get(), SSH_OPTIONS_PROXYCOMMAND);
    return config;
}

}  // namespace vorn::ssh
