#pragma once

// The keyring as the programs reach it: each call runs the keyring helper (vorn-guard-keyring,
// kept with the program's modules), hands it the request on its standard input and reads its one
// answer line. The keyring library and what it brings (GLib, GIO, libsecret, libgcrypt) are so
// never mapped into the long-running process, and a call that never finishes holds up no later
// one: each has a process of its own.

#include "engine/password_store.h"

#include <QString>

namespace vorn {

inline constexpr const char* keyring_helper_program = "vorn-guard-keyring";

// The helper's argument that carries the instant it must have answered by: milliseconds of the
// machine's monotonic clock, which both processes share.
inline constexpr const char* keyring_helper_until = "--until";

// Each returns within keyring_timeout_ms. Without the helper, keyring_outcome::failed.
keyring_read read_keyring_through_helper(const QString& key);
keyring_outcome write_keyring_through_helper(const QString& key, const QString& text);

}  // namespace vorn
