#include "ssh/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vorn::ssh {

namespace {

// One field of `uid`'s entry in the password database; nothing without an entry.
std::optional<std::string> password_entry(uid_t uid, char* passwd::*field) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->*field != nullptr) {
        return std::string(found->*field);
    }
    return std::nullopt;
}

}  // namespace

// $HOME only when it is a directory of ours: whoever owns it decides what lies inside (a config
// whose HostName takes the typed password elsewhere, the host keys we trust). What lies inside
// is still opened with open_in, so links made by others there are never followed.
home_choice choose_home() {
    home_choice choice;
    const std::string database = password_entry(getuid(), &passwd::pw_dir).value_or(std::string());
    const char* env = std::getenv("HOME");
    if (env == nullptr || env[0] == '\0' || database == env) {
        choice.path = database;
        return choice;
    }
    struct stat info {};
    std::string why;
    if (::stat(env, &info) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        why = "not a directory";
    } else if (info.st_uid != geteuid()) {
        why = "it belongs to " + user_label(info.st_uid);
    } else {
        choice.path = env;
        return choice;
    }
    choice.path = database;
    choice.notice = std::string("HOME (") + env + ") not used for ~/.ssh: " + why + "; " +
                    (database.empty() ? std::string("no home in the password database either")
                                      : "using " + database +
                                            " from the password database, "
                                            "as OpenSSH does");
    return choice;
}

std::string home_directory() { return choose_home().path; }

std::string login_name() {
    return password_entry(getuid(), &passwd::pw_name).value_or(std::string());
}

std::string user_label(uid_t uid) {
    const std::string number = "uid " + std::to_string(uid);
    if (const std::optional<std::string> name = password_entry(uid, &passwd::pw_name)) {
        return "user " + *name + " (" + number + ")";
    }
    return number;
}

// Opens `name` in `dir` without following a link that another user made. Root run with another
// user's HOME (sudo -E keeps it) would otherwise append to whatever root-only file that user's
// link names. A link of our own is followed only from a directory of ours that nobody else may
// write, so it cannot be swapped between the look and the open.
opened_entry open_in(int dir, const char* name, int flags, mode_t mode) {
    opened_entry result;
    result.fd.reset(::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (result.fd.get() >= 0) return result;
    result.error = errno;
    // A link gives ELOOP, or ENOTDIR where a directory was asked for.
    struct stat link {};
    struct stat parent {};
    if (fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        fstat(dir, &parent) != 0) {
        return result;
    }
    if (link.st_uid != geteuid()) {
        result.refusal =
            std::string(name) + " is a link made by " + user_label(link.st_uid) + ", not followed";
        return result;
    }
    if (parent.st_uid != geteuid() || (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        result.refusal =
            std::string(name) + " is a link in a directory that others may write, not followed";
        return result;
    }
    result.fd.reset(::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY, mode));
    result.error = result.fd.get() >= 0 ? 0 : errno;
    return result;
}

std::string foreign_owner(int fd, const std::string& what) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return what + ": " + std::strerror(errno);
    if (info.st_uid != geteuid()) return what + " belongs to " + user_label(info.st_uid);
    return {};
}

}  // namespace vorn::ssh
