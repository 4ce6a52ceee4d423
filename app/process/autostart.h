#pragma once

// The XDG autostart entry that starts this copy on its settings file when the operator logs in.

#include <QByteArray>
#include <QString>

namespace vorn {

// <config home>/autostart/<app id>.desktop for the usual conf.ini; <app id>-<hash>.desktop for
// any other settings file, so each file has an entry of its own.
QString autostart_entry_path(const QString& config_home, const QString& conf_path,
                             const QString& default_conf_path);

// One argument as an Exec line holds it: quoted by the Desktop Entry rules (a backslash before
// " ` $ \ inside double quotes, % doubled), then escaped as a string value (\\ \n \t \r).
QString exec_argument(const QString& arg);

// The entry: `program --config <conf_path>`.
QByteArray autostart_entry(const QString& program, const QString& conf_path);

// For the running program and its settings file.
QString autostart_entry_path_for(const QString& conf_path);
bool autostart_enabled(const QString& conf_path);
// Writes or removes the entry. Gives why it failed, or empty.
QString set_autostart(const QString& conf_path, bool on);

}  // namespace vorn
