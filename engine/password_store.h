#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace vorn {

// The password at rest lives in the system keyring, under an entry tied to the absolute path of
// the conf.ini it belongs to. Every call returns within keyring_timeout_ms (plus the time to hand
// back an answer that is already there), however coarse the platform's timers are.
enum class keyring_outcome {
    done,       // read: an entry was found; write: stored; remove: removed
    no_entry,   // the keyring answered that there is no such entry
    failed,     // the keyring answered with an error (no backend, access denied, ...)
    no_answer,  // nothing answered within keyring_timeout_ms
    // A keyring is there and answers, but this call did not finish within keyring_timeout_ms:
    // it is waiting for the operator to confirm (create or unlock a keyring, allow access).
    asking,
};

struct keyring_read {
    keyring_outcome outcome = keyring_outcome::no_answer;
    QString password;  // only with keyring_outcome::done
};

// True when a keyring was there to answer, whatever it answered about the entry.
bool keyring_answered(keyring_outcome outcome);

keyring_read read_keyring_password(const QString& settings_file);
// An empty password removes the entry, so a blanked field leaves nothing behind; removing an
// entry that is not there gives keyring_outcome::no_entry.
keyring_outcome write_keyring_password(const QString& settings_file, const QString& password);

// Another entry beside the password's, under the same file's path plus `suffix` ("#alert.ops",
// say): a text such as a channel's secrets. An empty text removes the entry.
keyring_read read_keyring_text(const QString& settings_file, const QString& suffix);
keyring_outcome write_keyring_text(const QString& settings_file, const QString& suffix,
                                   const QString& text);

// The keyring as every call above reaches it, by whole entry key (the settings file's absolute
// path, plus a suffix for the entries beside the password). The real keyring is installed by
// default; a scoped_keyring puts a stand-in in place (a test, a fuzz target that must not wait on
// a bus) and the previous one back when it ends.
struct keyring_seams {
    std::function<keyring_read(const QString& key)> read;
    // An empty text removes the entry.
    std::function<keyring_outcome(const QString& key, const QString& text)> write;
};

const keyring_seams& keyring();

class scoped_keyring {
  public:
    explicit scoped_keyring(keyring_seams fakes);
    ~scoped_keyring();
    scoped_keyring(const scoped_keyring&) = delete;
    scoped_keyring& operator=(const scoped_keyring&) = delete;

  private:
    keyring_seams previous_;
};

// The keyring service the entries are filed under, and the longest a single keyring call may
// take before it counts as unanswered.
inline constexpr const char* keyring_service = "vorn-guard";
inline constexpr int keyring_timeout_ms = 3000;

}  // namespace vorn
