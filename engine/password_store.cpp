/*
 * Sends every keyring call through one function-local static pair of functions, starting as the
 * helper-backed keyring; scoped_keyring swaps in a replacement and restores the previous pair when
 * destroyed. Keys are the settings file's absolute path plus an optional suffix, so relative and
 * absolute paths to one file share an entry.
 */
#include "engine/password_store.h"

#include "engine/keyring_helper.h"

#include <QFileInfo>

#include <utility>

namespace vorn {
namespace {

QString entry_key(const QString& settings_file, const QString& suffix = QString()) {
    return QFileInfo(settings_file).absoluteFilePath() + suffix;
}

keyring_seams& installed_keyring() {
    static keyring_seams seams{read_keyring_through_helper, write_keyring_through_helper};
    return seams;
}

}  // namespace

const keyring_seams& keyring() { return installed_keyring(); }

scoped_keyring::scoped_keyring(keyring_seams fakes)
    : previous_(std::exchange(installed_keyring(), std::move(fakes))) {}

scoped_keyring::~scoped_keyring() { installed_keyring() = std::move(previous_); }

keyring_read read_keyring_text(const QString& settings_file, const QString& suffix) {
    return keyring().read(entry_key(settings_file, suffix));
}

keyring_outcome write_keyring_text(const QString& settings_file, const QString& suffix,
                                   const QString& text) {
    return keyring().write(entry_key(settings_file, suffix), text);
}

// done and no_entry count as answered; failed, no_answer and asking do not.
bool keyring_answered(keyring_outcome outcome) {
    return outcome == keyring_outcome::done || outcome == keyring_outcome::no_entry;
}

keyring_read read_keyring_password(const QString& settings_file) {
    return keyring().read(entry_key(settings_file));
}

keyring_outcome write_keyring_password(const QString& settings_file, const QString& password) {
    return keyring().write(entry_key(settings_file), password);
}

}  // namespace vorn
