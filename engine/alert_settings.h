#pragma once

#include "alert/channel.h"

#include <QString>

#include <vector>

namespace vorn {

// The alert channels and the reminder interval. conf.ini keeps what is not secret, in sections
// of their own ([alerts] and one [alert.<id>] per channel); each channel's secrets (webhook
// address, signing secret, mail password) live in the system keyring, under the conf.ini's path
// plus "#alert.<id>".
struct alert_settings {
    int reminder_hours = 0;         // 0: no reminders
    std::vector<channel> channels;  // in the order the dialog lists them
};

struct alert_settings_read {
    alert_settings settings;
    bool keyring_answers = true;  // false: some channel's secrets could not be read
    QString notice;               // for the log: sections skipped, a keyring that did not answer
};

// Reads the channels from conf_path and, `with_secrets`, their secrets from the keyring (one
// bounded call each); without, each channel's secret part stays empty.
alert_settings_read load_alert_settings(const QString& conf_path, bool with_secrets = true);

struct alert_settings_saved {
    QString problem;  // conf.ini could not be written
    QString notice;   // secrets that did not reach the keyring; never written anywhere else
};

// Writes [alerts] and the [alert.*] sections as `now` has them, keeping every other section and
// key of the file as it is at this moment (the window writes its own section at close), and the
// secrets to the keyring; entries of channels no longer there are removed. `previous` is what
// was loaded, so the keyring is only touched for what changed.
alert_settings_saved save_alert_settings(const QString& conf_path, const alert_settings& previous,
                                         const alert_settings& now);

// The keyring entry's suffix for a channel's secrets.
QString alert_keyring_suffix(const std::string& channel_id);

}  // namespace vorn
