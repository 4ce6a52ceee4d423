#pragma once

#include <QString>

#include <optional>

namespace vorn {

// A password kept in a file, for a guard that runs where no keyring answers: a systemd credential
// or the file its settings name. Like OpenSSH with a private key, such a file is taken only when
// it is a regular file of this user's own that neither group nor others may touch; a link is
// followed only when it, and every link after it, is this user's own.
struct secret_file_read {
    std::optional<QString> secret;  // the first line, without its line break
    QString refusal;                // why the file was not taken (for the log and the status)
};

secret_file_read read_secret_file(const QString& path);
// A credential in the directory the service manager made for this service: not a link, a regular
// file of this user's or root's (systemd grants a service's user its credentials through an ACL
// on a file of root's where it can), and nothing for others.
secret_file_read read_credential_file(const QString& path);

// The credential a guard's password comes as: its settings file's name without ".ini" (conf for
// conf.ini, web1 for web1.ini).
QString credential_name_for(const QString& settings_file);

struct outside_secret {
    QString password;  // empty when none was found
    QString source;    // where it came from, for the log
    QString problem;   // why none could be used; empty when none was configured at all
};

// The password from $CREDENTIALS_DIRECTORY/<credential name> when that directory is given and
// holds the credential, else from `password_file` (relative to the settings file's directory)
// when that is set.
outside_secret secret_from_outside(const QString& settings_file, const QString& password_file,
                                   const QString& credentials_directory);

}  // namespace vorn
