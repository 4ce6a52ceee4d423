#pragma once

#include "guard/watch.h"

#include <QString>

#include <string>

namespace vorn {

// What a guard watches, as its settings file keeps it in [watch] and [check.NAME] sections
// (guard/watch.h); a file without them is a guard with today's routine restart.
struct watch_settings_read {
    watch_settings watch;
    QString notice;  // why the sections were not taken (a refused value), for the log; else empty
    // Why the operator's own commands (own checks, own restart) must not run from this file: it
    // belongs to another user. English, for the log and the cycle's answers; empty when they may.
    std::string own_commands_refusal;
};

watch_settings_read load_watch_settings(const QString& conf_path);

// Why commands written into `conf_path` would not be the running user's own: the file (at the
// end of its links) belongs to someone else. Empty when it is theirs.
std::string own_commands_refusal(const QString& conf_path);

// Writes [watch] and the [check.*] sections as `now` has them, through the one rewrite, so every
// other byte stays; sections of checks no longer there go. Why it failed, or empty.
QString save_watch_settings(const QString& conf_path, const watch_settings& now);

}  // namespace vorn
