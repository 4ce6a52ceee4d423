#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Text from outside (a server's words, what the SSH library says of a connection) made fit to
// show on one line, in the log and on the desktop alike: control characters (NUL included, which
// ends nothing here), invalid UTF-8 and the characters that break or reorder a line come out as
// visible escapes (\xNN, \uNNNN); everything else passes unchanged. The result is valid UTF-8.
// Longer than max_bytes, it is cut between characters and escapes and ends in "…", all within
// max_bytes.
std::string printable_text(std::string_view text, std::size_t max_bytes = std::string::npos);

}  // namespace vorn
