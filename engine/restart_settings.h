#pragma once

#include "guard/maintenance.h"
#include "guard/restart_policy.h"

#include <QString>

namespace vorn {

// The restart rules ([restart]) and the maintenance windows ([maintenance]) of a guard's settings
// file. A refused value keeps its default; `notice` says which and why, for the log and the
// notices.
struct restart_settings_read {
    restart_rules rules;
    maintenance_windows windows;
    QString notice;
};

restart_settings_read load_restart_settings(const QString& conf_path);

// Writes [restart] as `rules` has them (the grace time stays with [watch]), through the one
// rewrite, so every other byte stays. Why it failed, or empty.
QString save_restart_rules(const QString& conf_path, const restart_rules& rules);

// Writes [maintenance] as `windows` has them; an empty one removes the section.
QString save_maintenance(const QString& conf_path, const maintenance_windows& windows);

// Maintenance in `conf_path` from `now` for `minutes` (0 ends it), replacing any one-off window
// there and keeping the weekly ones. Why it failed, or empty.
QString keep_one_off_maintenance(const QString& conf_path, date_time now, int minutes);

}  // namespace vorn
