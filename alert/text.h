#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Plain-text helpers for what the alert layer sends and reports. A server's words reach us as
// arbitrary bytes; what leaves this layer is well-formed UTF-8 of a known length.

// `text` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// At most `max_bytes` of `text` (made valid UTF-8 first), cut between characters; a cut text
// ends in "…" within the limit.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// One line of at most `max_bytes` for a log line, a dialog or a message: control characters and
// those that break or reorder a line (C1, separators, bidi controls) become blanks, the ends are
// trimmed, and the text is cut as cut_utf8 does.
std::string one_line(std::string_view text, std::size_t max_bytes = 300);

// A short printable excerpt of a service's answer for a person: HTML or XML tags taken out,
// bytes that are not printable UTF-8 (binary, controls) and runs of white space made one blank,
// the ends trimmed, and at most `max_chars` characters, a cut one ending in "…".
std::string answer_excerpt(std::string_view body, std::size_t max_chars = 80);

// Backslash, line feed, carriage return and tab as \\ \n \r \t, so any text fits one line of
// a settings or queue file; unescape_breaks reads it back and keeps any other backslash pair
// as written.
std::string escape_breaks(std::string_view text);
std::string unescape_breaks(std::string_view text);

}  // namespace vorn
