#include "engine/settings_location.h"

#include "guard/printable_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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

QString user_data_home() {
#ifdef Q_OS_WIN
    return QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
#else
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (QDir::isAbsolutePath(xdg)) return xdg;
    QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home)) home = password_database_home();
    if (!QDir::isAbsolutePath(home)) return QString();
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
#endif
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

namespace {

bool same_name(const QString& a, const QString& b) {
    return QString::compare(a, b, path_case) == 0;
}

const QString ini_suffix = QStringLiteral(".ini");
const QString log_suffix = QStringLiteral(".log");
const QString queue_suffix = QStringLiteral("-alerts.queue");

// The name a file kept beside `name` is made from, by adding its suffix. Names are paired, and
// each of a pair gives the other's: NAME.ini and NAME (so NAME.ini keeps NAME.log and a file
// called NAME gets NAME.ini.log), more generally a name ending in an odd number of ".ini" and
// the same name with one ".ini" more; conf.ini and vorn-guard (so conf.ini keeps vorn-guard.log),
// which leaves conf and vorn-guard.ini to themselves. As every name has one partner of its own,
// two settings files in one directory never share a log or a queue.
QString name_for_files_beside(const QString& name) {
    const QString conf = QStringLiteral("conf.ini");
    const QString tool = QStringLiteral("vorn-guard");
    if (same_name(name, conf)) return tool;
    if (same_name(name, tool)) return conf;
    if (same_name(name, QStringLiteral("conf")) || same_name(name, tool + ini_suffix)) return name;
    qsizetype root = name.size();
    int inis = 0;
    while (root > ini_suffix.size() &&
           QStringView(name).first(root).endsWith(ini_suffix, path_case)) {
        root -= ini_suffix.size();
        ++inis;
    }
    if (root == ini_suffix.size() && name.startsWith(ini_suffix, path_case)) {
        return name;  // ".ini", ".ini.ini", ...: nothing before the suffix to pair by
    }
    return inis % 2 == 1 ? name.chopped(ini_suffix.size()) : name + ini_suffix;
}

QString beside(const QString& settings_file, const QString& suffix) {
    if (settings_file.isEmpty()) return QString();
    const QFileInfo info(settings_file);
    return info.absolutePath() + u'/' + name_for_files_beside(info.fileName()) + suffix;
}

}  // namespace

QString log_path_for(const QString& settings_file) { return beside(settings_file, log_suffix); }

QString queue_path_for(const QString& settings_file) { return beside(settings_file, queue_suffix); }

bool valid_guard_name(const QString& name) {
    static const QRegularExpression whole(QRegularExpression::anchoredPattern(
        QStringLiteral("[\\p{L}\\p{Nd}_][\\p{L}\\p{Nd}_-]{0,63}")));
    return whole.match(name).hasMatch();
}

QString settings_name_refusal(const QString& settings_file) {
    const QString name = QFileInfo(settings_file).fileName();
    // The log, its older generation, the queue and the queue's temporary file.
    for (const QString& ending : {log_suffix, log_suffix + QStringLiteral(".1"), queue_suffix,
                                  queue_suffix + QStringLiteral(".tmp")}) {
        if (name.endsWith(ending, path_case)) {
            return QStringLiteral(
                       "设置文件 %1 的名字以 %2 结尾，这是日志或告警队列的名字，"
                       "会与另一个设置文件的日志或队列相同；请换一个名字")
                .arg(QDir::toNativeSeparators(settings_file), ending);
        }
    }
    return QString();
}

std::optional<QString> path_from_bytes(const QByteArray& bytes) {
    QString path = QFile::decodeName(bytes);
    if (QFile::encodeName(path) != bytes) return std::nullopt;
    return path;
}

QString undecodable_path_reason(const QByteArray& bytes) {
    const std::string shown = printable_text(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), 512);
    return QStringLiteral(
               "the settings file name %1 is not valid UTF-8, so it cannot be told "
               "from other such names; rename the file")
        .arg(QString::fromStdString(shown));
}

scoped_program_directory::scoped_program_directory(const QString& dir)
    : previous_(program_directory_override()) {
    program_directory_override() = dir;
}

scoped_program_directory::~scoped_program_directory() { program_directory_override() = previous_; }

}  // namespace vorn
