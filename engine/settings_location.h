#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vorn {

// Where conf.ini lives. A copy run from the install bindir it was built for, or from a directory
// it cannot write, keeps it in the per-user config home; any other copy keeps it beside itself.
// The bindir comes first: root can write /usr/bin, and nothing may ever be written there.
// Gives an empty path when the per-user place is wanted but no config home is known.
QString choose_settings_path(const QString& program_dir, const QString& install_bindir,
                             bool program_dir_writable, const QString& config_home);

// The bindir this build was configured to install into; empty when none was configured.
QString install_bindir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config, where ~ is $HOME when that is
// absolute and the password database's home otherwise (%APPDATA% on Windows). Empty when none of
// them gives an absolute path.
QString user_config_home();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, ~ as for user_config_home
// (%LOCALAPPDATA% on Windows). Empty when none of them gives an absolute path.
QString user_data_home();
// The directory of the running executable, or the one a scoped_program_directory set.
QString program_directory();

// The conf.ini this copy uses without --config: choose_settings_path applied to the running
// process.
QString settings_path();

// One settings file however it is named, for telling whether two paths are one file: links
// resolved where the file exists; a file not made yet by its resolved directory and its name; else
// the absolute clean path.
QString settings_file_identity(const QString& path);
bool same_settings_file(const QString& a, const QString& b);

// The log and the alert queue beside a settings file: vorn-guard.log and vorn-guard-alerts.queue
// beside conf.ini, as always; NAME.log and NAME-alerts.queue beside NAME.ini; FILE.ini.log and
// FILE.ini-alerts.queue beside a FILE not ending in .ini (FILE.log is FILE.ini's). Two different
// settings files in one directory never share either. Empty for an empty path (no place, no log).
// Whether `name` can name a guard (its settings file NAME.ini beside conf.ini): letters and digits
// of any script, '-' and '_', not starting with '-', at most 64. Never a path, hidden or an option.
bool valid_guard_name(const QString& name);

QString log_path_for(const QString& settings_file);
QString queue_path_for(const QString& settings_file);

// Why a settings file's name cannot serve, or empty: a name ending like a log or an alert queue
// (".log", "-alerts.queue", and their older or temporary forms) is another guard's log or queue.
QString settings_name_refusal(const QString& settings_file);

// A path given as bytes (an argument, a hand-over request) as text, or nothing when the text does
// not give the same bytes back: Qt turns what is not UTF-8 into U+FFFD, so x\xFF.ini and
// x\xFE.ini would both become one guard on a file neither named.
std::optional<QString> path_from_bytes(const QByteArray& bytes);
// Why such a path is refused, the bytes shown as the log shows them.
QString undecodable_path_reason(const QByteArray& bytes);

// Makes program_directory() give `dir` for as long as it lives; nests.
class scoped_program_directory {
  public:
    explicit scoped_program_directory(const QString& dir);
    ~scoped_program_directory();
    scoped_program_directory(const scoped_program_directory&) = delete;
    scoped_program_directory& operator=(const scoped_program_directory&) = delete;

  private:
    std::optional<QString> previous_;
};

}  // namespace vorn
