#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Webhook addresses carry their token in the path or the query, so anything this layer returns
// as text shows an address only up to its host and port.

// "https://host:port/…" for "https://user:pw@host:port/path?query#x"; the address alone when
// nothing follows the host; "(address hidden)" when it has no "scheme://" to cut after.
std::string redact_url(std::string_view url);

// The pieces of `url` that may be a token, longest first: the whole address, what follows the
// host, and each path segment, query value, user and password of 12 bytes or more (shorter ones
// are words like "send" or "hook" that an answer may well use on its own).
std::vector<std::string> url_secret_pieces(std::string_view url);

// `text` with every occurrence of each secret (as given, and percent-encoded) replaced by
// "***". Secrets shorter than 4 bytes are left alone: they would blot out ordinary words.
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace vorn
