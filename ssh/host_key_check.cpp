#include "ssh/host_key_check.h"

#include "ssh/known_hosts.h"
#include "ssh/server_hello.h"
#include "ssh/tcp_connect.h"
#include "ssh/user_files.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace vorn::ssh {
namespace {

// Host key algorithms we accept, strongest first; the ones recorded for a host go in front.
constexpr const char* default_host_key_algorithms[] = {"ssh-ed25519",         "ecdsa-sha2-nistp521",
                                                       "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                                       "rsa-sha2-512",        "rsa-sha2-256"};

std::string append_in(int dir, const std::string& name, const std::string& line);

// The folder and the name of a configured file, "." for a bare name.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A UserKnownHostsFile of the config: its folder must exist and be ours; nothing is created above
// the file itself.
std::string append_to_configured(const known_hosts_file& file, const std::string& line) {
    const auto [folder, name] = split_path(file.path);
    const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return folder + ": " + std::strerror(errno);
    if (std::string why = foreign_owner(dir.get(), folder); !why.empty()) return why;
    return append_in(dir.get(), name, line);
}

// Appends one line in OpenSSH's format; what stopped it comes back as the reason. ~/.ssh is
// created 0700 and the file 0600 when missing; O_APPEND keeps a concurrent writer's lines whole.
// Nothing is created or written in a directory, or through a link, that another user owns.
std::string record_host(const known_hosts_file& file, const std::string& name, ssh_key key) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || base64 == nullptr) {
        return "cannot encode the server's key";
    }
    // A last line without its end gets one first, so two entries never run together.
    std::string line = !file.text.empty() && file.text.back() != '\n' ? "\n" : "";
    line += name + " " + ssh_key_type_to_char(ssh_key_type(key)) + " " + base64 + "\n";
    ssh_string_free_char(base64);

    if (!file.configured.empty()) return append_to_configured(file, line);
    const unique_fd home(::open(file.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.get() < 0) return file.home + ": " + std::strerror(errno);
    opened_entry dir = open_in(home.get(), ".ssh", O_RDONLY | O_DIRECTORY);
    if (dir.fd.get() < 0 && dir.refusal.empty() && dir.error == ENOENT) {
        if (std::string why = foreign_owner(home.get(), file.home); !why.empty()) {
            return why + ", so .ssh is not created there";
        }
        if (mkdirat(home.get(), ".ssh", 0700) != 0 && errno != EEXIST) {
            return file.home + "/.ssh: " + std::strerror(errno);
        }
        dir = open_in(home.get(), ".ssh", O_RDONLY | O_DIRECTORY);
    }
    if (!dir.refusal.empty()) return dir.refusal;
    if (dir.fd.get() < 0) return file.home + "/.ssh: " + std::strerror(dir.error);
    if (std::string why = foreign_owner(dir.fd.get(), file.home + "/.ssh"); !why.empty()) {
        return why;
    }

    return append_in(dir.fd.get(), "known_hosts", line);
}

// Appends `line` to `name` in `dir` (created 0600 when missing), never through another user's link
// or into another user's file.
std::string append_in(int dir, const std::string& name, const std::string& line) {
    opened_entry known = open_in(dir, name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK);
    if (known.fd.get() < 0 && known.refusal.empty() && known.error == ENOENT) {
        known.fd.reset(::openat(
            dir, name.c_str(),
            O_WRONLY | O_APPEND | O_NONBLOCK | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
            0600));
        known.error = known.fd.get() >= 0 ? 0 : errno;
    }
    if (!known.refusal.empty()) return known.refusal;
    if (known.fd.get() < 0) return std::strerror(known.error);
    struct stat info {};
    if (fstat(known.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    if (std::string why = foreign_owner(known.fd.get(), "the file"); !why.empty()) return why;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(known.fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::strerror(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    return {};
}

enum class certificate_offer { offered, not_offered, unknown };

// libssh 0.10 leaves the certificate algorithms out of the key exchange, so a host certificate
// never reaches us. Whether the server has one is read from its KEXINIT, which it sends in clear
// before any key is exchanged, on a second short connection. Someone in the middle can hide the
// offer; we then see what OpenSSH sees from a server that offers plain keys only.
certificate_offer probe_certificate_offer(const addrinfo* addresses,
                                          clock_type::time_point deadline, std::string& detail) {
    if (addresses == nullptr) {
        detail = "it is reached through a jump host, where its offer is not looked at";
        return certificate_offer::unknown;
    }
    connect_result connected = connect_any(addresses, deadline);
    if (connected.status.why != failure::none) {
        detail = connected.status.detail;
        return certificate_offer::unknown;
    }
    const int fd = connected.fd.get();
    static constexpr std::string_view banner = "SSH-2.0-vorn_guard\r\n";
    if (::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(banner.size())) {
        detail = std::string("send: ") + std::strerror(errno);
        return certificate_offer::unknown;
    }
    std::string received;
    char buffer[4096];
    for (;;) {
        const server_hello hello = read_server_hello(received);
        if (hello.status == server_hello::state::complete) {
            return offers_host_certificate(hello.host_key_algorithms)
                       ? certificate_offer::offered
                       : certificate_offer::not_offered;
        }
        if (hello.status == server_hello::state::malformed) {
            detail = hello.problem;
            return certificate_offer::unknown;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = 0;
        do {
            rc = poll(&p, 1, remaining_ms(deadline));
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            detail = rc == 0 ? "no key exchange offer in time" : std::strerror(errno);
            return certificate_offer::unknown;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            detail = n == 0 ? "the server closed the connection" : std::strerror(errno);
            return certificate_offer::unknown;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

step_result read_known_hosts(known_hosts_file& file) {
    file.home = home_directory();
    if (file.configured == "/dev/null") {
        file.path = file.configured;
        file.discard = true;
        return {};
    }
    if (file.home.empty() && file.configured.empty()) {
        return fail(failure::known_hosts_unreadable, "no home directory");
    }
    std::string name = "known_hosts";
    opened_entry dir;
    if (!file.configured.empty()) {
        file.path = file.configured;
        const auto [folder, base] = split_path(file.path);
        name = base;
        dir.fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd.get() < 0) {
            if (errno == ENOENT) return {};
            return fail(failure::known_hosts_unreadable, folder + ": " + std::strerror(errno));
        }
    } else {
        file.path = file.home + "/.ssh/known_hosts";
        const unique_fd home(::open(file.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (home.get() < 0) {
            if (errno == ENOENT) return {};
            return fail(failure::known_hosts_unreadable, file.home + ": " + std::strerror(errno));
        }
        dir = open_in(home.get(), ".ssh", O_RDONLY | O_DIRECTORY);
        if (!dir.refusal.empty()) {
            file.passed_over = dir.refusal;
            return {};
        }
        if (dir.fd.get() < 0) {
            if (dir.error == ENOENT) return {};
            return fail(failure::known_hosts_unreadable,
                        file.home + "/.ssh: " + std::strerror(dir.error));
        }
    }
    const opened_entry known = open_in(dir.fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK);
    if (!known.refusal.empty()) {
        file.passed_over = known.refusal;
        return {};
    }
    if (known.fd.get() < 0) {
        if (known.error == ENOENT) return {};
        return fail(failure::known_hosts_unreadable, file.path + ": " + std::strerror(known.error));
    }
    struct stat info {};
    if (fstat(known.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(failure::known_hosts_unreadable, file.path + ": not a regular file");
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(known.fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(failure::known_hosts_unreadable, file.path + ": " + std::strerror(errno));
        }
        file.text.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

std::string host_key_algorithms(const std::vector<std::string>& recorded_types) {
    std::vector<std::string> names;
    auto add = [&names](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const std::string& type : recorded_types) {
        if (type == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        } else if (std::find_if(std::begin(default_host_key_algorithms),
                                std::end(default_host_key_algorithms), [&](const char* a) {
                                    return type == a;
                                }) != std::end(default_host_key_algorithms)) {
            add(type);
        }
    }
    for (const char* name : default_host_key_algorithms) add(name);
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + name;
    return list;
}

step_result verify_host_key(ssh_session s, const known_hosts_file& file,
                            const std::vector<known_host_entry>& entries, const std::string& name,
                            const std::string& bare_name, const addrinfo* addresses,
                            clock_type::time_point deadline, std::string& notice) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) {
        return fail(failure::protocol_error,
                    std::string("no server host key: ") + ssh_get_error(s));
    }
    const key_ptr key(raw);
    const host_key_verdict verdict = check_host_key(entries, name, bare_name, key.get());
    const certificate_lines lines = certificate_lines_for(entries, name, bare_name, key.get());
    const std::string no_certificates = std::string("libssh ") + ssh_version(0) +
                                        " cannot receive host certificates, so none is checked";
    if (verdict_depends_on_certificate(verdict, lines)) {
        std::string why;
        const certificate_offer offer = probe_certificate_offer(addresses, deadline, why);
        if (offer != certificate_offer::not_offered) {
            std::string detail =
                offer == certificate_offer::offered
                    ? std::string("the server offers a host certificate")
                    : "cannot tell whether the server offers a host certificate (" + why + ")";
            detail += lines.authority
                          ? " and " + file.path + " names a certificate authority for " + name
                          : " and " + file.path + " marks a key revoked for " + name +
                                " that may have signed it";
            return fail(failure::host_key_unverifiable, detail + "; " + no_certificates);
        }
    }
    const std::string also_authority =
        lines.authority ? " (a certificate authority is named for it too; " + no_certificates + ")"
                        : std::string();
    switch (verdict) {
        case host_key_verdict::known:
            return {};
        case host_key_verdict::new_host: {
            // As OpenSSH: a key that cannot be recorded is said so, and the login goes on.
            if (file.discard) return {};
            const std::string problem = record_host(file, name, key.get());
            if (!problem.empty()) {
                notice = (file.passed_over.empty()
                              ? std::string()
                              : file.path + " not read (" + file.passed_over + "); ") +
                         "the host key of " + name + " is not recorded in " + file.path + ": " +
                         problem;
            }
            return {};
        }
        case host_key_verdict::changed: {
            // Both fingerprints, as `ssh-keygen -lf` prints them, so the operator can compare.
            std::vector<std::string> recorded;
            for (ssh_key_struct* k : recorded_keys_of_type(entries, name, key.get())) {
                recorded.push_back(key_fingerprint(k));
            }
            std::string list;
            for (const std::string& f : recorded) list += (list.empty() ? "" : ", ") + f;
            return fail(failure::host_key_changed,
                        "the host key for " + name + " differs from the one in " + file.path +
                            ": the server shows " + ssh_key_type_to_char(ssh_key_type(key.get())) +
                            " " + key_fingerprint(key.get()) + ", recorded is " + list +
                            also_authority);
        }
        case host_key_verdict::revoked:
            return fail(failure::host_key_changed,
                        "the host key for " + name + " is marked revoked in " + file.path);
        case host_key_verdict::other_type:
            return fail(failure::host_key_other_type, name + " is recorded in " + file.path +
                                                          " with a key of another type" +
                                                          also_authority);
    }
    return fail(failure::protocol_error, "host key check");
}

}  // namespace vorn::ssh
