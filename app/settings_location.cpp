#include "app/settings_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

#ifndef VORN_INSTALL_BINDIR
#define VORN_INSTALL_BINDIR ""
#endif

namespace vorn {
namespace {

std::optional<QString>& program_directory_override() {
    static std::optional<QString> dir;
    return dir;
}

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity path_case = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity path_case = Qt::CaseSensitive;
#endif

// The same directory however it is spelt: symbolic links resolved where the path exists.
QString resolved(const QString& dir) {
    if (dir.isEmpty()) return dir;
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(dir) : canonical;
}

#ifdef Q_OS_UNIX
// The home the password database gives this user, for a process started without a usable HOME
// (a service manager, cron, `env -i`).
QString password_database_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
        return QString();
    }
    return QFile::decodeName(found->pw_dir);
}
#endif

bool writable_directory(const QString& dir) {
#ifdef Q_OS_UNIX
    return ::access(QFile::encodeName(dir).constData(), W_OK) == 0;
#else
    return QFileInfo(dir).isWritable();
#endif
}

}  // namespace

QString choose_settings_path(const QString& program_dir, const QString& install_bindir,
                             bool program_dir_writable, const QString& config_home) {
    const QString here = QDir::cleanPath(program_dir);
    const bool installed = !install_bindir.isEmpty() &&
                           QString::compare(here, QDir::cleanPath(install_bindir), path_case) == 0;
    if (!installed && program_dir_writable && !program_dir.isEmpty()) {
        return here + QStringLiteral("/conf.ini");
    }
    if (config_home.isEmpty()) return QString();
    return QDir::cleanPath(config_home) + QStringLiteral("/vorn-guard/conf.ini");
}

QString install_bindir() { return QString::fromUtf8(VORN_INSTALL_BINDIR); }

QString user_config_home() {
#ifdef Q_OS_WIN
    return QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
#else
    // Unset, empty and relative values are all ignored, as the XDG base directory rules say: a
    // relative one would put the settings and the log wherever the program was started.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (QDir::isAbsolutePath(xdg)) return xdg;
    QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home)) home = password_database_home();
    if (!QDir::isAbsolutePath(home)) return QString();
    return QDir::cleanPath(home + QStringLiteral("/.config"));
#endif
}

QString program_directory() {
    if (const auto& dir = program_directory_override()) return *dir;
    return QCoreApplication::applicationDirPath();
}

QString settings_path() {
    const QString here = resolved(program_directory());
    return choose_settings_path(here, resolved(install_bindir()), writable_directory(here),
                                user_config_home());
}

QString settings_file_identity(const QString& path) {
    if (path.isEmpty()) return path;
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty()) return canonical;
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (!dir.isEmpty()) return dir + u'/' + info.fileName();
    return QDir::cleanPath(info.absoluteFilePath());
}

bool same_settings_file(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) return a.isEmpty() && b.isEmpty();
    return QString::compare(settings_file_identity(a), settings_file_identity(b), path_case) == 0;
}

QString file_beside_settings(const QString& settings_file, const QString& plain_name,
                             const QString& suffix) {
    if (settings_file.isEmpty()) return QString();
    const QFileInfo info(settings_file);
    const QString dir = info.absolutePath() + u'/';
    const QString name = info.fileName();
    if (QString::compare(name, QStringLiteral("conf.ini"), path_case) == 0) return dir + plain_name;
    // NAME<suffix>, unless that is the file itself or conf.ini's: then the whole name plus suffix.
    const QString base = info.completeBaseName();
    const QString beside = base + suffix;
    if (base.isEmpty() || QString::compare(beside, name, path_case) == 0 ||
        QString::compare(beside, plain_name, path_case) == 0) {
        return dir + name + suffix;
    }
    return dir + beside;
}

QString log_path_for(const QString& settings_file) {
    return file_beside_settings(settings_file, QStringLiteral("vorn-guard.log"),
                                QStringLiteral(".log"));
}

scoped_program_directory::scoped_program_directory(const QString& dir)
    : previous_(program_directory_override()) {
    program_directory_override() = dir;
}

scoped_program_directory::~scoped_program_directory() { program_directory_override() = previous_; }

}  // namespace vorn
