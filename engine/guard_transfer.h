#pragma once

// Every guard's setup in one plain text file, to keep in version control and to set up the same
// guards elsewhere: one section per guard, named as its settings file is (web1 for web1.ini, conf
// for conf.ini), holding what the guard's file holds that is not a secret nor a passing state.
// Passwords, the channels' addresses and signing secrets and the mail password live only in the
// keyring and never reach the file; a file that holds any of them is refused on reading.
//
//   [web1]
//   ip=10.0.0.5
//   port=22
//   ...
//   watch.unit=php-fpm.service
//   check.http.url=http://127.0.0.1/health
//   alerts.channels=ops
//   alert.ops.kind=wecom

#include "alert/channel.h"
#include "engine/settings_rewrite.h"
#include "guard/watch.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

struct settings_fields;

// One guard as the file holds it. Channels have their secret parts empty.
struct guard_setup {
    QString name;
    // The guard's own keys (ip, port, user, time, resume, armed_service, armed_time,
    // password_for_sudo) with their bytes as the settings file stores them; all of them, so
    // a file sets every one.
    std::vector<std::pair<std::string, QByteArray>> guard_keys;
    watch_settings watch;
    int reminder_hours = 0;
    std::vector<channel> channels;
};

// The setup `settings_file` holds under the name `name`, its five fields taken from `typed`
// where given (a window's fields, which reach the file only at its close). `notes` gets a line
// for what could not be taken (a refused watch, a channel that cannot be read).
guard_setup setup_of(const QString& settings_file, const QString& name,
                     const std::optional<settings_fields>& typed, QStringList* notes);

// The file for `guards`, in the order given.
QByteArray export_text(const std::vector<guard_setup>& guards);

struct export_read {
    std::vector<guard_setup> guards;
    QString refusal;  // why the file is not taken, with its line; then no guards
};
// Reads a file export_text wrote (or an operator edited). Anything it cannot take whole refuses
// it: a line that is no section or key, a name that is no guard name (so none escapes the
// settings directory), a key it does not know, a secret, a value the guard would refuse.
export_read read_export_text(const QByteArray& text);

// What importing `imported` over `now` changes, one line per key ("ip：10.0.0.5 → 10.0.0.6");
// none when they are the same.
QStringList setup_changes(const guard_setup& now, const guard_setup& imported);

// The one rewrite that gives `settings_file` the setup: its own keys set, [watch], [check.*],
// [alerts] and [alert.*] as the setup has them; every other key stays. Why it failed, or empty.
QString write_setup(const QString& settings_file, const guard_setup& setup);

}  // namespace vorn
