#pragma once

// What the tests ask of the keyring in one word: the stored password of a settings file or
// nothing, and whether the keyring now holds `password` (for an empty one, holds no entry).

#include "support/keyring_shorthands.h"
#include "engine/password_store.h"
#include "engine/settings.h"

#include <QString>

#include <optional>
#include <utility>

namespace vorn {

inline std::optional<QString> read_stored_password(const QString& settings_file) {
    keyring_read read = read_keyring_password(settings_file);
    if (read.outcome != keyring_outcome::done) return std::nullopt;
    return std::move(read.password);
}

inline bool write_stored_password(const QString& settings_file, const QString& password) {
    // Nothing to remove is as good as removed.
    return keyring_answered(write_keyring_password(settings_file, password));
}

// conf.ini and then the keyring, as a guard reads them at start.
inline loaded_settings load_settings(const QString& conf_path) {
    loaded_settings loaded = load_settings_file(conf_path);
    load_stored_password(conf_path, loaded);
    return loaded;
}

}  // namespace vorn
