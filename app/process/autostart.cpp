#include "app/process/autostart.h"

#include "engine/settings_file.h"
#include "engine/settings_location.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vorn {

QString autostart_entry_path(const QString& config_home, const QString& conf_path,
                             const QString& default_conf_path) {
    if (config_home.isEmpty()) return QString();
    QString name = QStringLiteral(VORN_APP_ID);
    if (QDir::cleanPath(conf_path) != QDir::cleanPath(default_conf_path)) {
        const QByteArray hash =
            QCryptographicHash::hash(QDir::cleanPath(conf_path).toUtf8(), QCryptographicHash::Sha256)
                .toHex()
                .left(12);
        name += u'-' + QString::fromLatin1(hash);
    }
    return QDir::cleanPath(config_home) + QStringLiteral("/autostart/") + name +
           QStringLiteral(".desktop");
}

QString exec_argument(const QString& arg) {
    // Always quoted: a path may hold any of the characters that would otherwise need it.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : arg) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    // The key file's own escapes come on top of the quoting.
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\') {
            value += QStringLiteral("\\\\");
        } else if (c == u'\n') {
            value += QStringLiteral("\\n");
        } else if (c == u'\t') {
            value += QStringLiteral("\\t");
        } else if (c == u'\r') {
            value += QStringLiteral("\\r");
        } else {
            value += c;
        }
    }
    return value;
}

QByteArray autostart_entry(const QString& program, const QString& conf_path) {
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Version=1.0\n"
                             "Name=VORN Guard\n"
                             "Name[zh_CN]=VORN 守护\n"
                             "Exec=%1 --config %2\n"
                             "Icon=" VORN_APP_ID "\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(exec_argument(program), exec_argument(conf_path));
    return text.toUtf8();
}

QString autostart_entry_path_for(const QString& conf_path) {
    return autostart_entry_path(user_config_home(), conf_path, settings_path());
}

bool autostart_enabled(const QString& conf_path) {
    const QString entry = autostart_entry_path_for(conf_path);
    return !entry.isEmpty() && QFileInfo::exists(entry);
}

QString set_autostart(const QString& conf_path, bool on) {
    const QString entry = autostart_entry_path_for(conf_path);
    if (entry.isEmpty() || conf_path.isEmpty()) {
        return QStringLiteral("找不到用户配置目录，无法设置开机时启动");
    }
    if (!on) {
        if (!QFileInfo::exists(entry) && !QFileInfo(entry).isSymLink()) return QString();
        return QFile::remove(entry)
                   ? QString()
                   : QStringLiteral("无法删除 %1").arg(QDir::toNativeSeparators(entry));
    }
    return replace_settings_bytes(
        entry, autostart_entry(QCoreApplication::applicationFilePath(), conf_path));
}

}  // namespace vorn
