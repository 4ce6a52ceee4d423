#include "ssh/connection.h"

#include <libssh/libssh.h>

#include <sys/stat.h>

namespace vorn::ssh {

void session_deleter::operator()(ssh_session_struct* s) const { ssh_free(s); }

void channel_deleter::operator()(ssh_channel_struct* c) const { ssh_channel_free(c); }

ino_t inode_of(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

void close_if_still_ours(unique_fd& fd, ino_t inode) {
    struct stat info {};
    if (fd.get() >= 0 &&
        (fstat(fd.get(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_ino != inode)) {
        fd.release();
    }
    fd.reset();
}

void connection::drop() {
    if (ssh) ssh_disconnect(ssh.get());
    ssh.reset();
    close_if_still_ours(socket, inode);
}

}  // namespace vorn::ssh
