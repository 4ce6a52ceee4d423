#pragma once

// A keyring in memory, by whole entry key, to install with scoped_keyring.

#include "engine/password_store.h"

#include <QString>

#include <map>

namespace vorn::test {

struct memory_keyring {
    std::map<QString, QString> entries;
    keyring_seams seams() {
        return {[this](const QString& key) {
                    const auto found = entries.find(key);
                    return found == entries.end()
                               ? keyring_read{keyring_outcome::no_entry, {}}
                               : keyring_read{keyring_outcome::done, found->second};
                },
                [this](const QString& key, const QString& text) {
                    if (text.isEmpty()) {
                        return entries.erase(key) ? keyring_outcome::done
                                                  : keyring_outcome::no_entry;
                    }
                    entries[key] = text;
                    return keyring_outcome::done;
                }};
    }
};

}  // namespace vorn::test
