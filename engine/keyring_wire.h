#pragma once

// What the program and its keyring helper (vorn-guard-keyring) say to each other over the
// helper's standard input and output. The keyring library (and the D-Bus, GLib and crypto
// libraries it brings) runs only in that short-lived helper, so the long-running process never
// maps them. Every field travels in base64, so a key (a file path) or a secret holding a line break
// cannot change where a field ends.

#include "engine/password_store.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace vorn {

struct keyring_request {
    enum class kind { read, write };
    kind what = kind::read;
    QString key;
    QString text;  // write only; empty removes the entry
    bool operator==(const keyring_request&) const = default;
};

// The longest request or answer either side takes.
inline constexpr qsizetype keyring_wire_longest = 256 * 1024;

QByteArray encode_keyring_request(const keyring_request& request);
// None when `bytes` is not one whole request.
std::optional<keyring_request> decode_keyring_request(const QByteArray& bytes);

// One line, its line break included.
QByteArray encode_keyring_answer(const keyring_read& answer);
// The answer in `bytes` (what the helper wrote so far); none until a whole line is there, or
// when that line is not an answer.
std::optional<keyring_read> decode_keyring_answer(const QByteArray& bytes);

}  // namespace vorn
