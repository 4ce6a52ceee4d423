#pragma once

#include <QString>

#include <optional>

namespace vorn {

// The password at rest lives in the system keyring, under an entry tied to the absolute path of
// the conf.ini it belongs to. Every call is bounded in time; when no keyring answers, reads give
// nothing and writes report false.
std::optional<QString> read_stored_password(const QString& settings_file);
bool write_stored_password(const QString& settings_file, const QString& password);

}  // namespace vorn
