#include "app/password_store.h"

namespace vorn {

// Placeholder until the keyring work lands.
std::optional<QString> read_stored_password(const QString&) { return std::nullopt; }
bool write_stored_password(const QString&, const QString&) { return false; }

}  // namespace vorn
