#pragma once

// Reading and replacing conf.ini on disk. The file may sit in a directory that other users can
// write (a portable copy in a shared folder), and the program may run as root, so neither step
// ever goes through a symbolic link that another user made: such a link is refused, as the
// kernel's protected_symlinks rule refuses it in sticky directories.

#include <QByteArray>
#include <QString>

namespace vorn {

// A conf.ini larger than this is not parsed at all and never rewritten.
inline constexpr qint64 largest_settings_file = 32 * 1024 * 1024;

struct settings_file_bytes {
    enum class state { missing, read, unreadable, too_large, refused_link };
    state status = state::missing;
    QByteArray bytes;  // the whole file, when status is read
    qint64 size = 0;   // its size, when known
    QString why;       // for unreadable and refused_link: what is wrong, for the operator
};

// Where `path` leads: the path itself, or the end of its chain of links when every link in it
// belongs to the running user or to root. Empty, with `why` set, when a link belongs to someone
// else or the chain does not end.
QString trusted_settings_target(const QString& path, QString* why);

// Reads the file `path` names, at most `limit` bytes; never through another user's link.
settings_file_bytes read_settings_bytes(const QString& path, qint64 limit);

// Replaces the file's content with `bytes`: written beside it and renamed over it, so a crash
// never leaves half a file. The new file keeps the old one's owner, group and mode (a run as
// root leaves the operator's file theirs); a new file is private and, under root, belongs to
// the owner of its directory. A file its owner made read-only stays as it is, even for root.
// Where the directory takes no new files, the file is rewritten in place. Never through another
// user's link. Gives why it failed, or empty.
QString replace_settings_bytes(const QString& path, const QByteArray& bytes);

}  // namespace vorn
