#pragma once

// The user's own files under their home (~/.ssh and what lies in it), opened so that another
// user's links are never followed. Internal to ssh/.

#include "ssh/unique_fd.h"

#include <sys/types.h>

#include <string>

namespace vorn::ssh {

// Where ~ is for our SSH files (~/.ssh/config, the keys, known_hosts), and a word for the log
// when HOME was passed over.
struct home_choice {
    std::string path;    // empty when there is none
    std::string notice;  // set when HOME names a place that is not ours
};

// $HOME when it names a directory of the user we run as (a relocated home, the tests' temporary
// one), otherwise the password database's home, which is what OpenSSH always uses: root run with
// another user's HOME (sudo -E) must not take that user's config and known_hosts.
home_choice choose_home();

// choose_home().path.
std::string home_directory();

// Our own login name, which OpenSSH uses for a jump host whose config names no User; empty when
// the password database has none.
std::string login_name();

// "user bob (uid 1001)", or "uid 1001" for a number without a name.
std::string user_label(uid_t uid);

// A file or directory opened inside a directory we hold open.
struct opened_entry {
    unique_fd fd;
    int error = 0;        // errno when it could not be opened
    std::string refusal;  // set when it is a link we do not follow
};

// Opens `name` in `dir` without following a link that another user made. A link of our own is
// followed only from a directory of ours that nobody else may write.
opened_entry open_in(int dir, const char* name, int flags, mode_t mode = 0);

// Why `fd` is no place for us to write, or nothing: it must belong to the user we run as.
std::string foreign_owner(int fd, const std::string& what);

}  // namespace vorn::ssh
