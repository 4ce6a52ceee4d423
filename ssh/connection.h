#pragma once

// The libssh handles of one connection and the socket under it, shared by the login and the
// jump hosts it goes through. Internal to ssh/.

#include "ssh/unique_fd.h"

#include <sys/types.h>

#include <memory>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace vorn::ssh {

struct session_deleter {
    void operator()(ssh_session_struct* s) const;
};
struct channel_deleter {
    void operator()(ssh_channel_struct* c) const;
};
using session_ptr = std::unique_ptr<ssh_session_struct, session_deleter>;
using channel_ptr = std::unique_ptr<ssh_channel_struct, channel_deleter>;

// The socket's identity, taken when we create it: libssh closes a socket it was handed when the
// connection breaks under it, and by then the number may belong to another file.
ino_t inode_of(int fd);

// Called once libssh is done with the socket (the session freed): closes it only if the number
// still names our socket, and otherwise lets it go without touching whatever holds it now.
void close_if_still_ours(unique_fd& fd, ino_t inode);

// One connection with its libssh session, key exchange done and the host key checked. The socket
// is a TCP one, or our end of a socket pair bridged through a jump host.
struct connection {
    unique_fd socket;
    ino_t inode = 0;
    session_ptr ssh;

    // The socket stays ours, and the session goes before it, unless libssh closed it on a broken
    // link.
    void drop();
};

}  // namespace vorn::ssh
