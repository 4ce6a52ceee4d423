/*
 * Turns keyring requests and answers into single lines ending in a line break, and back. A request
 * is the word read or write, then the base64 key, and for write the base64 text, all split by
 * single spaces. An answer is one outcome word, followed by the base64 password only for done. The
 * decoders give nothing for anything too long, of the wrong shape or not valid base64.
 */
#include "engine/keyring_wire.h"

#include <QList>

#include <array>
#include <utility>

namespace vorn {
namespace {

// These are the only outcome words either side writes or accepts. Encoding and decoding both look
// them up here, so a new outcome needs an entry in this table.
constexpr std::array<std::pair<keyring_outcome, const char*>, 5> outcome_words{{
    {keyring_outcome::done, "done"},
    {keyring_outcome::no_entry, "no_entry"},
    {keyring_outcome::failed, "failed"},
    {keyring_outcome::no_answer, "no_answer"},
    {keyring_outcome::asking, "asking"},
}};

QByteArray field(const QString& text) { return text.toUtf8().toBase64(); }

// Decoding stops at the first invalid base64 character instead of skipping it, so a damaged field
// makes the whole line fail.
std::optional<QString> unfield(const QByteArray& bytes) {
    const auto decoded =
        QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return QString::fromUtf8(*decoded);
}

}  // namespace

QByteArray encode_keyring_request(const keyring_request& request) {
    QByteArray out = request.what == keyring_request::kind::read ? "read " : "write ";
    out += field(request.key);
    if (request.what == keyring_request::kind::write) out += ' ' + field(request.text);
    return out + '\n';
}

std::optional<keyring_request> decode_keyring_request(const QByteArray& bytes) {
    if (bytes.size() > keyring_wire_longest || !bytes.endsWith('\n')) return std::nullopt;
    // chopped(1) drops the final line break before splitting. A doubled space, as in "read  key",
    // gives an empty word and so a word count that does not match.
    const QList<QByteArray> words = bytes.chopped(1).split(' ');
    keyring_request request;
    if (words.size() == 2 && words[0] == "read") {
        request.what = keyring_request::kind::read;
    } else if (words.size() == 3 && words[0] == "write") {
        request.what = keyring_request::kind::write;
        const std::optional<QString> text = unfield(words[2]);
        if (!text) return std::nullopt;
        request.text = *text;
    } else {
        return std::nullopt;
    }
    const std::optional<QString> key = unfield(words[1]);
    // An empty key is refused, while an empty write text is still accepted, since it means
    // removing the entry.
    if (!key || key->isEmpty()) return std::nullopt;
    request.key = *key;
    return request;
}

QByteArray encode_keyring_answer(const keyring_read& answer) {
    QByteArray out;
    for (const auto& [outcome, word] : outcome_words) {
        if (outcome == answer.outcome) out = word;
    }
    if (answer.outcome == keyring_outcome::done) out += ' ' + field(answer.password);
    return out + '\n';
}

std::optional<keyring_read> decode_keyring_answer(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf('\n');
    // Only the first line counts and any bytes after it are ignored. With no line break yet, the
    // caller keeps reading and tries again.
    if (end < 0 || end > keyring_wire_longest) return std::nullopt;
    const QList<QByteArray> words = bytes.left(end).split(' ');
    for (const auto& [outcome, word] : outcome_words) {
        if (words[0] != word) continue;
        keyring_read read;
        read.outcome = outcome;
        if (outcome != keyring_outcome::done) {
            if (words.size() != 1) return std::nullopt;
            return read;
        }
        if (words.size() != 2) return std::nullopt;
        const std::optional<QString> password = unfield(words[1]);
        if (!password) return std::nullopt;
        read.password = *password;
        return read;
    }
    return std::nullopt;
}

}  // namespace vorn
