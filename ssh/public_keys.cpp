#include "ssh/public_keys.h"

#include "ssh/known_hosts.h"
#include "ssh/unique_fd.h"

#include <libssh/libssh.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::ssh {
namespace {

// Nothing may ask for a passphrase on a terminal: a key that needs one we do not have is skipped.
int refuse_to_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

bool closed(ssh_session s) {
    return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s) == 0;
}

// Whether the agent at SSH_AUTH_SOCK answers at all; the reason when it is set but dead. libssh
// would only say that no key was accepted.
std::string dead_agent_reason(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return "SSH_AUTH_SOCK is too long a path";
    std::strcpy(address.sun_path, path);
    const unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::string("socket: ") + std::strerror(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::string("the ssh-agent named by SSH_AUTH_SOCK (") + path +
               ") is not running: " + std::strerror(errno);
    }
    return {};
}

}  // namespace

std::string joined(const std::vector<std::string>& items) {
    if (items.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return out;
}

std::string unprotected_key_reason(const std::string& path, unsigned owner, unsigned mode,
                                   unsigned we) {
    if (owner != we || (mode & 077) == 0) return {};
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return path + " is an UNPROTECTED PRIVATE KEY FILE (mode " + octal +
           ", others may read it), not used; chmod 600 it";
}

key_attempt try_public_keys(ssh_session s, bool use_agent,
                            const std::vector<std::string>& identity_files,
                            const std::string& passphrase, clock_type::time_point deadline) {
    key_attempt result;
    auto outcome = [&](int rc, const std::string& what) {
        if (rc == SSH_AUTH_SUCCESS) result.accepted = true;
        // libssh's agent loop can end "denied" on a link the server already closed.
        if (rc != SSH_AUTH_SUCCESS && closed(s)) {
            result.hung_up = true;
            result.passed.push_back("the server closed the connection after " + what);
        }
        return result.accepted || result.hung_up;
    };

    const char* agent = std::getenv("SSH_AUTH_SOCK");
    if (use_agent && agent != nullptr && agent[0] != '\0') {
        if (std::string dead = dead_agent_reason(agent); !dead.empty()) {
            result.passed.push_back(std::move(dead));
        } else if (limit_to(s, deadline)) {
            result.offered.push_back("the ssh-agent's keys");
            if (outcome(ssh_userauth_agent(s, nullptr), "the ssh-agent's keys")) return result;
        }
    }

    for (const std::string& path : identity_files) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (std::string why = unprotected_key_reason(path, info.st_uid, info.st_mode, getuid());
            !why.empty()) {
            result.passed.push_back(std::move(why));
            continue;
        }
        ssh_key raw = nullptr;
        const char* secret = passphrase.empty() ? nullptr : passphrase.c_str();
        if (ssh_pki_import_privkey_file(path.c_str(), secret, refuse_to_prompt, nullptr, &raw) !=
                SSH_OK ||
            raw == nullptr) {
            result.passed.push_back(path +
                                    " cannot be opened (encrypted with another passphrase than "
                                    "the typed password, or not a private key)");
            continue;
        }
        const key_ptr key(raw);
        if (!limit_to(s, deadline)) break;
        const std::string label = path + " (" + ssh_key_type_to_char(ssh_key_type(raw)) + " " +
                                  key_fingerprint(raw) + ")";
        result.offered.push_back(label);
        if (outcome(ssh_userauth_publickey(s, nullptr, raw), label)) return result;
    }
    return result;
}

}  // namespace vorn::ssh
