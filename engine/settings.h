#pragma once

#include "engine/settings_file.h"
#include "engine/settings_location.h"
#include "guard/date_time.h"

#include <QByteArray>
#include <QString>

#include <array>

namespace vorn {

// The five settings as the window's fields show them.
struct settings_fields {
    QString ip, port, user, password, interval;
};

// One key of section "confi" as the file held it.
struct stored_value {
    bool present = false;    // the key was in the file
    QByteArray raw;          // its bytes as stored (quotes included), written back when untouched
    bool oversized = false;  // too long to show; the field was left empty
};

// Keys in the order they are read and written: ip, port, user, pwd, time.
inline constexpr std::size_t settings_key_count = 5;

// What outlives the process besides the five fields, each written the moment it changes, so a
// crash or a logout loses none of it. Missing or unreadable keys read as the defaults: not
// muted, no resume.
struct guard_choices {
    date_time mute_until = 0;  // alerts held back until then (local time); 0 none
    bool resume = false;       // arm at start with the last accepted Start's service and interval
    int armed_service = 0;     // catalogue row of that Start, 0 none
    int armed_minutes = 0;     // its interval, 0 none
    // The operator's word that the typed password is also this server's sudo password, so sudo
    // gets it after a key login too. Off by default: then it may be a key's passphrase.
    bool password_for_sudo = false;
};

struct loaded_settings {
    settings_fields fields;  // what to put into the five fields
    guard_choices choices;
    std::array<stored_value, settings_key_count> stored;
    // Why conf.ini must not be rewritten (it exists but could not be read, or is too large);
    // empty when it may be.
    QString rewrite_refusal;
    // conf.ini is a link that another user made: nothing is read or written through it, and
    // the operator is told again at close.
    bool refused_link = false;
    bool clear_password = false;   // pwd held a password in clear, from an earlier version
    bool keyring_answers = false;  // the keyring answered the read at start
    // Where the password is kept where no keyring answers (key password_file), as written.
    QString password_file;
    // Where the guards' figures are served for Prometheus (key metrics; the default file's
    // alone is used), as written; empty for nowhere.
    QString metrics;
    QString notice;  // a sentence for the operator, empty when there is nothing to tell
};

// A field's text as the file stores it (quoted where the INI reader would trim its blanks, cut at
// a line break), and back.
QByteArray stored_form(const QString& text);
QString text_of_stored(const QByteArray& raw);

// Values longer than this many bytes are not shown but kept in the file as they are.
inline constexpr qsizetype longest_shown_value = 4096;

// Section "confi" of conf_path in two halves, so a window can show itself before the keyring
// answers: the file alone (fast), then the password from the keyring (one bounded call).
loaded_settings load_settings_file(const QString& conf_path);
void load_stored_password(const QString& conf_path, loaded_settings& loaded);

// Why `path` cannot be the settings file of a guard started on it, or empty when it can: it exists
// but cannot be read (not a plain file, no permission, another user's link, too large), it is
// missing and no file can be made where it names, or its name is one a log or queue gets
// (settings_name_refusal).
QString settings_file_refusal(const QString& path);

struct save_outcome {
    QString problem;  // why conf.ini could not be written, for a message box
    QString notice;   // a sentence for the operator about the password, empty if none
};

// Writes the five settings back, keeping every other section, key and comment of the file and,
// for each value the operator did not change, its bytes as they were read. The password goes to
// the keyring (at most one bounded call) after conf.ini has been written.
save_outcome save_settings(const QString& conf_path, const loaded_settings& loaded,
                           const settings_fields& now);

// Writes the guard keys that differ from `before` into section "confi" at once, through the same
// safe writer as save_settings; every other key keeps its bytes. Not in a file that is kept as
// it is. Gives why it failed, or empty.
QString save_guard_choices(const QString& conf_path, const loaded_settings& loaded,
                           const guard_choices& before, const guard_choices& now);

}  // namespace vorn
