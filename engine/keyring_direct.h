#pragma once

// The keyring reached from this process through the keyring library (QtKeychain: the Secret
// Service over D-Bus on Linux, the Credential Manager on Windows). Only the keyring helper
// (vorn-guard-keyring) links it; the programs reach the keyring through that helper.

#include "engine/password_store.h"

#include <QDeadlineTimer>
#include <QString>

#include <functional>

namespace vorn {

// Each returns by `deadline` (plus the time to hand back an answer that is already there). A job
// still unfinished then is left to end by itself, waiting on the operator or a slow keyring;
// `late_finish`, when given, is called once it has.
keyring_read read_keyring_here(const QString& key, const QDeadlineTimer& deadline,
                               const std::function<void()>& late_finish = {});
// An empty text removes the entry.
keyring_outcome write_keyring_here(const QString& key, const QString& text,
                                   const QDeadlineTimer& deadline,
                                   const std::function<void()>& late_finish = {});

}  // namespace vorn
