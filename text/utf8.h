#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

// Length of the well-formed UTF-8 sequence at the start of `s`, with its code point in `cp`; 0
// when the bytes there are not one (cut short, overlong forms, surrogates and values past
// U+10FFFF included) or `s` is empty. The one decoder of the tree: the SSH layer's conversion,
// the guard's printable text and the alert layer's texts all judge a byte by it.
std::size_t decode_utf8(std::string_view s, char32_t& cp);

// Characters that end a line or reorder what follows in a viewer (C1 controls, line and paragraph
// separators, bidi marks, embeddings, overrides and isolates), so a server's text cannot pass
// off a line of its own or hide part of ours, wherever it is shown.
bool breaks_or_reorders_line(char32_t cp);

}  // namespace vorn
