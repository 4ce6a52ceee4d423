#pragma once

#include <QString>

#include <optional>

namespace vorn {

// The password at rest lives in the system keyring, under an entry tied to the absolute path of
// the conf.ini it belongs to. Every call is bounded in time; when no keyring answers, reads give
// nothing and writes report false.
std::optional<QString> read_stored_password(const QString& settings_file);
// An empty password removes the entry, so a blanked field leaves nothing behind.
bool write_stored_password(const QString& settings_file, const QString& password);

// The keyring service the entries are filed under, and the longest a single keyring call may
// take before it counts as unanswered.
inline constexpr const char* keyring_service = "vorn-guard";
inline constexpr int keyring_timeout_ms = 3000;

}  // namespace vorn
