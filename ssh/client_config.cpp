#include "ssh/client_config.h"
#include "ssh/config_hosts.h"

#include "ssh/connection.h"
#include "ssh/known_hosts.h"
#include "ssh/unique_fd.h"
#include "ssh/user_files.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

namespace vorn::ssh {
namespace {

// Config values name files as "~/..." or "%d/...": both are the home.
std::string expand_home(const std::string& path, const std::string& home) {
    if (path == "~") return home;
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

// The most of one config file we read. OpenSSH sets no bound, but an Include of something that
// never ends must not grow the process.
constexpr off_t max_config_bytes = 1024 * 1024;

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

// One config file's text, or why it is refused. Only a regular file is read (a pipe or a device
// would block or never end, and libssh's reader would follow us into it), within the size bound.
// A `checked` file (~/.ssh/config and everything Included) must, as OpenSSH insists, belong to us
// or root and be writable by nobody else: otherwise whoever can write it chooses where the login
// and the typed password go. Missing files and directories read as empty, as in OpenSSH.
bool read_config_file(const std::string& path, bool checked, std::string& text,
                      std::string& problem) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) return true;
    if (!S_ISREG(info.st_mode)) {
        problem = path + " is " + kind_of(info.st_mode) + ", not a config file; not read";
        return false;
    }
    if (checked && ((info.st_uid != 0 && info.st_uid != getuid()) || (info.st_mode & 022) != 0)) {
        problem = "Bad owner or permissions on " + path + " (" + user_label(info.st_uid) +
                  ", mode " + octal_mode(info.st_mode) +
                  "): an ssh config must belong to you or root and be writable by nobody else, "
                  "as OpenSSH requires; not followed";
        return false;
    }
    if (info.st_size > max_config_bytes) {
        problem = path + " is larger than 1 MiB, not read as an ssh config";
        return false;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            problem = path + ": " + std::strerror(errno);
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(max_config_bytes)) {
            problem = path + " grew past 1 MiB while read, not read as an ssh config";
            return false;
        }
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A line split into words as OpenSSH splits it: blanks apart, "double quotes" hold blanks, the
// first word may end in '=' or be followed by one.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
        if (i >= line.size()) break;
        if (words.size() == 1 && line[i] == '=') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            const std::size_t end = line.find('"', i + 1);
            word = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? line.size() : end + 1;
        } else {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0 &&
                   !(words.empty() && line[i] == '=')) {
                word += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// One Host pattern list: any plain pattern that matches, unless a negated one matches too.
bool host_line_matches(const std::vector<std::string>& words, const std::string& host) {
    bool matched = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string pattern = words[i];
        const bool negated = !pattern.empty() && pattern.front() == '!';
        if (negated) pattern.erase(0, 1);
        if (pattern.empty() || !hosts_field_matches(pattern, host)) continue;
        if (negated) return false;
        matched = true;
    }
    return matched;
}

// The files an Include pattern names: ~ is the home, a relative path starts at `base`.
std::vector<std::string> included_files(const std::string& pattern, const std::string& base,
                                        const std::string& home) {
    std::string path = expand_home(pattern, home);
    if (path.empty() || (path.front() != '/')) path = base + "/" + path;
    std::vector<std::string> files;
    glob_t found{};
    if (glob(path.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
    return files;
}

// A Host pattern that names one host: no wildcard, no negation, no list.
bool names_one_host(const std::string& pattern) {
    return !pattern.empty() && pattern.front() != '!' &&
           pattern.find_first_of("*?,") == std::string::npos;
}

// The names on Host lines of `path` and what it Includes, checked as the reader checks them.
void collect_host_names(const std::string& path, const std::string& base, const std::string& home,
                        int depth, std::vector<std::string>& names, std::string& problem) {
    if (depth > 16) {
        problem = path + ": Include nested too deep";
        return;
    }
    std::string text;
    if (!read_config_file(path, true, text, problem)) return;
    std::istringstream in(text);
    for (std::string line; problem.empty() && std::getline(in, line);) {
        const std::vector<std::string> words = words_of(line);
        if (words.empty() || words[0].empty() || words[0].front() == '#') continue;
        const std::string key = lower(words[0]);
        if (key == "host") {
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (!words[i].empty() && words[i].front() == '#') break;  // a comment follows
                if (names_one_host(words[i]) &&
                    std::find(names.begin(), names.end(), words[i]) == names.end()) {
                    names.push_back(words[i]);
                }
            }
        } else if (key == "include") {
            for (std::size_t i = 1; i < words.size() && problem.empty(); ++i) {
                for (const std::string& file : included_files(words[i], base, home)) {
                    if (!problem.empty()) break;
                    collect_host_names(file, base, home, depth + 1, names, problem);
                }
            }
        }
    }
}

struct reader {
    std::string host;  // as asked for
    std::string user;
    std::string home;
    std::string local_user;
    client_config& out;
    std::string host_name;  // HostName as read so far, for Match host
    bool have_port = false;
    bool have_user = false;
    bool have_identities_only = false;
    bool have_alias = false;
    bool have_known_hosts = false;
    bool have_proxy = false;

    // Match criteria we can judge; anything else (exec, canonical, final, ...) makes the block
    // not apply, so no command from the config is ever run.
    bool match_line_applies(const std::vector<std::string>& words) const {
        std::size_t i = 1;
        if (i < words.size() && lower(words[i]) == "all") return words.size() == 2;
        bool applies = i < words.size();
        while (i < words.size()) {
            std::string criterion = lower(words[i++]);
            const bool negated = !criterion.empty() && criterion.front() == '!';
            if (negated) criterion.erase(0, 1);
            if (i >= words.size()) return false;
            const std::string& list = words[i++];
            bool hit = false;
            if (criterion == "host") {
                hit = hosts_field_matches(list, host_name.empty() ? host : host_name);
            } else if (criterion == "originalhost") {
                hit = hosts_field_matches(list, host);
            } else if (criterion == "user") {
                hit = hosts_field_matches(list, user);
            } else if (criterion == "localuser") {
                hit = hosts_field_matches(list, local_user);
            } else {
                return false;
            }
            if (hit == negated) applies = false;
        }
        return applies;
    }

    // Included files are always checked, and followed from every block, as OpenSSH does: one in
    // a block that does not apply is still read (its values never count). libssh's reader,
    // which reads the same files afterwards, judges some Match lines otherwise, so nothing it
    // may open is left unchecked.
    void include(const std::string& pattern, const std::string& base, int depth, bool take) {
        for (const std::string& path : included_files(pattern, base, home)) {
            if (!out.problem.empty()) break;
            file(path, base, depth + 1, true, take);
        }
    }

    // Reads `path`; its values count only where `take` (the Include that named it applies).
    void file(const std::string& path, const std::string& base, int depth, bool checked,
              bool take) {
        if (depth > 16) {
            out.problem = path + ": Include nested too deep";
            return;
        }
        std::string text;
        if (!read_config_file(path, checked, text, out.problem)) return;
        std::istringstream in(text);
        bool active = true;
        for (std::string line; out.problem.empty() && std::getline(in, line);) {
            const std::vector<std::string> words = words_of(line);
            if (words.empty() || words[0].empty() || words[0].front() == '#') continue;
            const std::string key = lower(words[0]);
            if (key == "host") {
                active = host_line_matches(words, host);
                continue;
            }
            if (key == "match") {
                active = match_line_applies(words);
                continue;
            }
            if (key == "include") {
                for (std::size_t i = 1; i < words.size() && out.problem.empty(); ++i) {
                    include(words[i], base, depth, take && active);
                }
                continue;
            }
            if (!take || !active || words.size() < 2) continue;
            const std::string& value = words[1];
            if (key == "hostname") {
                if (host_name.empty()) host_name = value;
            } else if (key == "port") {
                if (!have_port) out.port = std::atoi(value.c_str());
                have_port = true;
            } else if (key == "user") {
                if (!have_user) out.user = value;
                have_user = true;
            } else if (key == "identityfile") {
                if (lower(value) != "none") out.identities.push_back(expand_home(value, home));
            } else if (key == "identitiesonly") {
                if (!have_identities_only) out.identities_only = lower(value) == "yes";
                have_identities_only = true;
            } else if (key == "hostkeyalias") {
                if (!have_alias) out.host_key_alias = value;
                have_alias = true;
            } else if (key == "userknownhostsfile") {
                // Only the first file counts; "none" keeps nothing.
                if (!have_known_hosts) {
                    out.known_hosts =
                        lower(value) == "none" ? "/dev/null" : expand_home(value, home);
                }
                have_known_hosts = true;
            } else if (key == "proxyjump" || key == "proxycommand") {
                // Whichever comes first rules out the other, as in OpenSSH.
                if (!have_proxy && lower(value) != "none") {
                    if (key == "proxyjump") {
                        out.proxy_jump = value;
                    } else {
                        const std::size_t at = line.find(words[0]) + words[0].size();
                        std::string rest = line.substr(at);
                        const std::size_t start = rest.find_first_not_of(" \t=");
                        out.proxy_command = start == std::string::npos ? "" : rest.substr(start);
                    }
                }
                have_proxy = true;
            }
        }
    }
};

}  // namespace

client_config read_client_config(const std::string& host, const std::string& user,
                                 const std::string& home, const std::vector<std::string>& files) {
    client_config config;
    config.host_name = host;
    // libssh's reader resolves HostName (with its own Match and Include handling).
    const session_ptr s(ssh_new());
    if (!s) {
        config.problem = "cannot create a session to read the ssh config";
        return config;
    }
    if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) {
        config.problem = ssh_get_error(s.get());
        return config;
    }
    // Our reader goes first: it refuses what must not be read before libssh's reader opens it.
    const char* login = std::getenv("USER");
    reader r{host, user, home, login != nullptr ? login : "", config, {}};
    for (const std::string& file : files) {
        // The system's own file is not checked (OpenSSH does not either); what it Includes is.
        const bool system = file.rfind("/etc/", 0) == 0;
        r.file(file, system ? "/etc/ssh" : home + "/.ssh", 0, !system, true);
        if (!config.problem.empty()) return config;
    }
    for (const std::string& file : files) {
        if (exists(file) && ssh_options_parse_config(s.get(), file.c_str()) != 0) {
            config.problem = file + ": " + ssh_get_error(s.get());
            return config;
        }
    }
    if (std::string name = option(s.get(), SSH_OPTIONS_HOST); !name.empty()) {
        config.host_name = name;
    }
    return config;
}

client_config read_client_config(const std::string& host, const std::string& user,
                                 const std::string& home) {
    // The user's file first: the first value given for an option stays.
    std::vector<std::string> files;
    if (!home.empty()) files.push_back(home + "/.ssh/config");
    files.emplace_back("/etc/ssh/ssh_config");
    return read_client_config(host, user, home, files);
}

bool parse_proxy_jump(const std::string& value, std::vector<jump_hop>& hops, std::string& problem) {
    hops.clear();
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        std::string item =
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? value.size() + 1 : comma + 1;
        if (item.rfind("ssh://", 0) == 0) item.erase(0, 6);
        jump_hop hop;
        if (const std::size_t at = item.rfind('@'); at != std::string::npos) {
            hop.user = item.substr(0, at);
            item.erase(0, at + 1);
        }
        std::string port;
        if (!item.empty() && item.front() == '[') {
            const std::size_t close = item.find(']');
            if (close == std::string::npos) {
                problem = "ProxyJump " + value + ": an unclosed [";
                return false;
            }
            if (close + 1 < item.size()) {
                if (item[close + 1] != ':') {
                    problem = "ProxyJump " + value + ": text after ]";
                    return false;
                }
                port = item.substr(close + 2);
            }
            item = item.substr(1, close - 1);
        } else if (const std::size_t colon = item.find(':'); colon != std::string::npos) {
            port = item.substr(colon + 1);
            item.erase(colon);
        }
        hop.host = item;
        if (!port.empty()) {
            const bool digits =
                port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) != 0;
                });
            hop.port = digits ? std::atoi(port.c_str()) : 0;
            if (hop.port < 1 || hop.port > 65535) {
                problem = "ProxyJump " + value + ": port " + port + " is not 1..65535";
                return false;
            }
        }
        if (hop.host.empty()) {
            problem = "ProxyJump " + value + ": a hop without a host";
            return false;
        }
        hops.push_back(std::move(hop));
    }
    return true;
}

config_host_list list_config_hosts(const std::string& home, const std::vector<std::string>& files) {
    config_host_list out;
    if (files.empty()) return out;
    std::vector<std::string> names;
    collect_host_names(files.front(), home + "/.ssh", home, 0, names, out.problem);
    if (!out.problem.empty()) return out;
    for (const std::string& name : names) {
        const client_config resolved = read_client_config(name, "", home, files);
        if (!resolved.problem.empty()) {
            out.hosts.clear();
            out.problem = resolved.problem;
            return out;
        }
        out.hosts.push_back({name, resolved.host_name, resolved.port, resolved.user});
    }
    return out;
}

config_host_list list_config_hosts(const std::string& home) {
    if (home.empty()) return {};
    return list_config_hosts(home, {home + "/.ssh/config", "/etc/ssh/ssh_config"});
}

config_host_list list_config_hosts() { return list_config_hosts(home_directory()); }

}  // namespace vorn::ssh
