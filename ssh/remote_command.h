#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// UTF-8 bytes to GB2312 bytes. Output that is not empty never converts to the empty text:
// bytes that are not UTF-8 or have no GB2312 form are replaced by '?'.
std::string utf8_to_gb2312(const std::string& utf8);

// Runs one command over an open session and returns its output in GB2312; the empty text when
// the library gave no output.
std::string run_remote_command(std::int32_t session, const std::string& command);

}  // namespace vorn
