#include "engine/settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QSaveFile>
#endif

namespace vorn {
namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

#ifdef Q_OS_UNIX

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int max_links = 40;

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Closes on every path out.
class descriptor {
  public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

bool trusted_link_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

QString foreign_link(const QString& link, uid_t owner) {
    return QStringLiteral("%1 是其他用户（uid %2）建立的符号链接，不经由它读写设置")
        .arg(native(link))
        .arg(owner);
}

// Creates dir and any missing parents, private to their owner. Run as root, a new directory
// belongs to the owner of the one it is made in, so a sudo run never locks the owner of a home
// directory out of their own config.
bool make_directory(const QString& dir) {
    if (QFileInfo(dir).isDir()) return true;
    const QString parent = QFileInfo(dir).absolutePath();
    if (parent == dir || !make_directory(parent)) return false;
    const QByteArray name = encoded(dir);
    if (::mkdir(name.constData(), 0700) != 0) return QFileInfo(dir).isDir();
    // Through a descriptor that cannot be a link, so a directory swapped for one meanwhile
    // never hands its mode or owner to what the link points at.
    const descriptor fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0700) != 0) return false;
    struct stat above {};
    if (::geteuid() == 0 && ::stat(encoded(parent).constData(), &above) == 0) {
        if (::fchown(fd.get(), above.st_uid, above.st_gid) != 0) return false;
    }
    return true;
}

bool write_all(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// Rewritten in place, for a file whose owner and group this process cannot give a new file, or
// in a directory that takes no new files. The descriptor must still be the file we looked at.
QString write_in_place(const QString& path, const struct stat& old, const QByteArray& bytes) {
    const descriptor fd(::open(encoded(path).constData(),
                               O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return QStringLiteral("无法写入 %1：%2").arg(native(path), error_text(errno));
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != old.st_dev ||
        now.st_ino != old.st_ino) {
        return QStringLiteral("%1 在写入时被替换，未写入").arg(native(path));
    }
    if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        return QStringLiteral("写入 %1 失败：%2").arg(native(path), error_text(errno));
    }
    return QString();
}

#endif

}  // namespace

QString trusted_settings_target(const QString& path, QString* why) {
#ifdef Q_OS_UNIX
    QString at = QFileInfo(path).absoluteFilePath();
    for (int hop = 0; hop <= max_links; ++hop) {
        struct stat st {};
        if (::lstat(encoded(at).constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (!trusted_link_owner(st.st_uid)) {
            if (why) *why = foreign_link(at, st.st_uid);
            return QString();
        }
        const QString target = QFileInfo(at).symLinkTarget();
        if (target.isEmpty()) break;
        at = target;
    }
    if (why) *why = QStringLiteral("%1 的符号链接层数过多").arg(native(path));
    return QString();
#else
    Q_UNUSED(why);
    return QFileInfo(path).absoluteFilePath();
#endif
}

settings_file_bytes read_settings_bytes(const QString& path, qint64 limit) {
    settings_file_bytes content;
    QString why;
    const QString target = trusted_settings_target(path, &why);
    if (target.isEmpty()) {
        content.status = settings_file_bytes::state::refused_link;
        content.why = why;
        return content;
    }
#ifdef Q_OS_UNIX
    // O_NONBLOCK: a FIFO planted at the path must not hold the start-up until a writer comes.
    const descriptor fd(::open(encoded(target).constData(),
                               O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return content;
        content.status = error == ELOOP ? settings_file_bytes::state::refused_link
                                        : settings_file_bytes::state::unreadable;
        content.why = error == ELOOP
                          ? QStringLiteral("%1 在读取时变成了符号链接").arg(native(target))
                          : error_text(error);
        return content;
    }
    content.status = settings_file_bytes::state::unreadable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        content.why = QStringLiteral("不是普通文件");
        return content;
    }
    content.size = st.st_size;
    if (content.size > limit) {
        content.status = settings_file_bytes::state::too_large;
        return content;
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            content.why = error_text(errno);
            return content;
        }
        if (n == 0) break;
        bytes.append(buffer, n);
        if (bytes.size() > limit) {
            content.status = settings_file_bytes::state::too_large;
            return content;
        }
    }
    content.bytes = std::move(bytes);
    content.status = settings_file_bytes::state::read;
    return content;
#else
    const QFileInfo info(target);
    if (!info.exists()) return content;
    content.status = settings_file_bytes::state::unreadable;
    content.size = info.size();
    if (content.size > limit) {
        content.status = settings_file_bytes::state::too_large;
        return content;
    }
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly)) {
        content.why = file.errorString();
        return content;
    }
    content.bytes = file.read(limit + 1);
    if (content.bytes.size() > limit) {
        content.bytes.clear();
        content.status = settings_file_bytes::state::too_large;
        return content;
    }
    content.status = settings_file_bytes::state::read;
    return content;
#endif
}

QString replace_settings_bytes(const QString& path, const QByteArray& bytes) {
    QString why;
    const QString target = trusted_settings_target(path, &why);
    if (target.isEmpty()) return why;
    const QString folder = QFileInfo(target).absolutePath();
#ifdef Q_OS_UNIX
    const QByteArray name = encoded(target);
    struct stat old {};
    const bool exists = ::lstat(name.constData(), &old) == 0;
    struct stat dir {};
    if (exists) {
        if (S_ISLNK(old.st_mode)) {
            return QStringLiteral("%1 在写入时变成了符号链接").arg(native(target));
        }
        if (!S_ISREG(old.st_mode)) return QStringLiteral("%1 不是普通文件").arg(native(target));
        if ((old.st_mode & S_IWUSR) == 0) {
            return QStringLiteral("%1 是只读文件").arg(native(target));
        }
        if (::access(name.constData(), W_OK) != 0) {
            return QStringLiteral("没有写入 %1 的权限").arg(native(target));
        }
    } else {
        if (!make_directory(folder)) {
            return QStringLiteral("无法创建目录 %1").arg(native(folder));
        }
        if (::stat(encoded(folder).constData(), &dir) != 0) {
            return QStringLiteral("无法访问目录 %1").arg(native(folder));
        }
    }

    // mkstemp creates with O_EXCL, so nothing planted at the temporary name is ever followed.
    QByteArray temp_name = encoded(folder + u'/' + u'.' + QFileInfo(target).fileName()) + ".XXXXXX";
    const int temp_fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
    if (temp_fd < 0) {
        const int error = errno;
        if (exists && (error == EACCES || error == EPERM || error == EROFS)) {
            return write_in_place(target, old, bytes);
        }
        return QStringLiteral("无法写入 %1：%2").arg(native(target), error_text(error));
    }
    const descriptor temp(temp_fd);
    bool keep_temp = false;
    const auto discard = [&] {
        if (!keep_temp) ::unlink(temp_name.constData());
    };
    if (exists) {
        if (::fchown(temp.get(), old.st_uid, old.st_gid) != 0) {
            discard();
            return write_in_place(target, old, bytes);
        }
        if (::fchmod(temp.get(), old.st_mode & 07777) != 0) {
            discard();
            return QStringLiteral("无法设置 %1 的权限").arg(native(target));
        }
    } else if ((::geteuid() == 0 && ::fchown(temp.get(), dir.st_uid, dir.st_gid) != 0) ||
               ::fchmod(temp.get(), 0600) != 0) {
        // A new file is the operator's own: private, and under root owned like its directory.
        discard();
        return QStringLiteral("无法设置 %1 的属主或权限").arg(native(target));
    }
    if (!write_all(temp.get(), bytes) || ::fsync(temp.get()) != 0) {
        const int error = errno;
        discard();
        return QStringLiteral("写入 %1 失败：%2").arg(native(target), error_text(error));
    }
    // rename replaces the name itself: a link put there meanwhile is replaced, never followed.
    if (::rename(temp_name.constData(), name.constData()) != 0) {
        const int error = errno;
        discard();
        return QStringLiteral("写入 %1 失败：%2").arg(native(target), error_text(error));
    }
    keep_temp = true;
    return QString();
#else
    if (!QDir().mkpath(folder)) return QStringLiteral("无法创建目录 %1").arg(native(folder));
    QSaveFile file(target);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        return QStringLiteral("写入 %1 失败：%2").arg(native(target), file.errorString());
    }
    return QString();
#endif
}

}  // namespace vorn
