/*
 * Reads a one-line password only after checking, hop by hop with lstat, who owns each link and the
 * final file and what its mode allows, then opens it without following links and compares device
 * and inode with what was checked. secret_from_outside tries the credential named after the
 * settings file, then the password file, and returns the first one read, else every refusal
 * joined. Refusals are Chinese messages naming the path as given.
 */
#include "engine/outside_secret.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

// A password is one short line; anything longer is not one.
constexpr qsizetype longest_secret_file = 4096;
// More links than this in a row is a loop or a trap.
constexpr int most_links = 16;

QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Permission bits as four octal digits: mode 0100600 shows as 0600.
QString mode_text(mode_t mode) { return QStringLiteral("%1").arg(mode & 07777, 4, 8, QChar(u'0')); }

// Closes the descriptor on every return below; a failed open's -1 is skipped.
struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

namespace {

secret_file_read read_private_file(const QString& path, bool credential) {
    secret_file_read read;
    const QString shown = QDir::toNativeSeparators(path);
    QByteArray at = QFile::encodeName(path);
    struct stat st {};
    // Follows the chain by hand so each link's owner is checked; hops counts links already
    // followed, so a seventeenth link is refused.
    for (int hops = 0;; ++hops) {
        if (::lstat(at.constData(), &st) != 0) {
            read.refusal = QStringLiteral("无法读取密码文件 %1：%2").arg(shown, error_text(errno));
            return read;
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (credential) {
            read.refusal = QStringLiteral("凭据 %1 是符号链接，不予读取").arg(shown);
            return read;
        }
        if (st.st_uid != ::geteuid()) {
            read.refusal = QStringLiteral("密码文件 %1 经过其他用户（uid %2）的链接 %3，不予读取")
                               .arg(shown)
                               .arg(st.st_uid)
                               .arg(QFile::decodeName(at));
            return read;
        }
        if (hops >= most_links) {
            read.refusal = QStringLiteral("密码文件 %1 的链接过多，不予读取").arg(shown);
            return read;
        }
        QByteArray target(PATH_MAX, '\0');
        const ssize_t size = ::readlink(at.constData(), target.data(), size_t(target.size()));
        if (size < 0 || size >= target.size()) {
            read.refusal =
                QStringLiteral("无法读取链接 %1：%2")
                    .arg(QFile::decodeName(at), error_text(size < 0 ? errno : ENAMETOOLONG));
            return read;
        }
        target.truncate(size);
        // A relative target is resolved against the link's own directory: dir/a pointing at b
        // becomes dir/b.
        if (!target.startsWith('/')) {
            const qsizetype slash = at.lastIndexOf('/');
            target = (slash < 0 ? QByteArray() : at.left(slash + 1)) + target;
        }
        at = target;
    }
    if (!S_ISREG(st.st_mode)) {
        read.refusal = QStringLiteral("密码文件 %1 不是普通文件，不予读取").arg(shown);
        return read;
    }
    if (credential) {
        // Root may own a credential and only the other-user bits (007) must be clear, so group
        // access passes; a password file must be ours with 077 clear, so 0640 is refused.
        if (st.st_uid != ::geteuid() && st.st_uid != 0) {
            read.refusal = QStringLiteral("凭据 %1 属于其他用户（uid %2），不予读取")
                               .arg(shown)
                               .arg(st.st_uid);
            return read;
        }
        if ((st.st_mode & 007) != 0) {
            read.refusal = QStringLiteral("凭据 %1 的权限 %2 允许其他用户访问，不予读取")
                               .arg(shown, mode_text(st.st_mode));
            return read;
        }
    } else if (st.st_uid != ::geteuid()) {
        read.refusal =
            QStringLiteral("密码文件 %1 属于其他用户（uid %2），不予读取；它应属于运行守护的用户")
                .arg(shown)
                .arg(st.st_uid);
        return read;
    }
    if (!credential && (st.st_mode & 077) != 0) {
        read.refusal =
            QStringLiteral(
                "密码文件 %1 的权限 %2 允许组或其他用户访问，不予读取；请执行 chmod 600 %1")
                .arg(shown, mode_text(st.st_mode));
        return read;
    }
    // Opened without following anything, and the file opened must be the one looked at.
    const fd_closer file{
        ::open(at.constData(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    struct stat opened {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0) {
        read.refusal = QStringLiteral("无法读取密码文件 %1：%2").arg(shown, error_text(errno));
        return read;
    }
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        read.refusal = QStringLiteral("密码文件 %1 在读取时被替换，不予读取").arg(shown);
        return read;
    }
    // One byte over the limit is allocated: a 4096-byte file fits, while a 4097th byte read proves
    // it too large.
    QByteArray bytes(longest_secret_file + 1, '\0');
    qsizetype have = 0;
    for (;;) {
        const ssize_t got = ::read(file.fd, bytes.data() + have, size_t(bytes.size() - have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read.refusal = QStringLiteral("无法读取密码文件 %1：%2").arg(shown, error_text(errno));
            return read;
        }
        if (got == 0) break;
        have += got;
        if (have > longest_secret_file) {
            read.refusal = QStringLiteral("密码文件 %1 过大（超过 %2 字节），不予读取")
                               .arg(shown)
                               .arg(longest_secret_file);
            return read;
        }
    }
    bytes.truncate(have);
    // The first line: `echo secret > file` adds a line break that is not part of the password.
    if (const qsizetype end = bytes.indexOf('\n'); end >= 0) bytes.truncate(end);
    // A CRLF ending also loses its carriage return; a file starting with a newline leaves an empty
    // first line and is refused.
    if (bytes.endsWith('\r')) bytes.chop(1);
    if (bytes.isEmpty()) {
        read.refusal = QStringLiteral("密码文件 %1 是空的").arg(shown);
        return read;
    }
    read.secret = QString::fromUtf8(bytes);
    return read;
}

}  // namespace

secret_file_read read_secret_file(const QString& path) { return read_private_file(path, false); }

secret_file_read read_credential_file(const QString& path) { return read_private_file(path, true); }

// Only a trailing, case-exact .ini is removed, and a path yields just its last name.
QString credential_name_for(const QString& settings_file) {
    QString name = QFileInfo(settings_file).fileName();
    if (name.endsWith(QStringLiteral(".ini"))) name.chop(4);
    return name;
}

outside_secret secret_from_outside(const QString& settings_file, const QString& password_file,
                                   const QString& credentials_directory) {
    outside_secret found;
    QStringList problems;
    const QString name = credential_name_for(settings_file);
    // A relative or empty directory is ignored, as is a settings file named just .ini, whose
    // credential name is empty.
    if (QDir::isAbsolutePath(credentials_directory) && !name.isEmpty()) {
        const QString credential = QDir(credentials_directory).filePath(name);
        // A service given credentials but not this guard's goes on to the password file.
        if (QFileInfo(credential).exists() || QFileInfo(credential).isSymLink()) {
            const secret_file_read read = read_credential_file(credential);
            if (read.secret) {
                found.password = *read.secret;
                found.source = QStringLiteral("credential ") + name;
                return found;
            }
            problems << read.refusal;
        }
    }
    if (!password_file.isEmpty()) {
        // An absolute password_file stays as given; cleanPath removes . and .. for the logged
        // path.
        const QString path =
            QDir::cleanPath(QFileInfo(settings_file).absoluteDir().absoluteFilePath(password_file));
        const secret_file_read read = read_secret_file(path);
        if (read.secret) {
            found.password = *read.secret;
            found.source = QStringLiteral("password_file ") + path;
            return found;
        }
        problems << read.refusal;
    }
    // With nothing configured, problem stays empty; a usable password file after a refused
    // credential returns without that refusal.
    found.problem = problems.join(QStringLiteral("；"));
    return found;
}

}  // namespace vorn
