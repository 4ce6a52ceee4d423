#pragma once

#include "ssh/session.h"

#include <string>

namespace vorn {

// UTF-8 bytes to GB2312 bytes. Output that is not empty never converts to the empty text:
// bytes that are not UTF-8 or have no GB2312 form are replaced by '?'.
std::string utf8_to_gb2312(const std::string& utf8);

// Runs one command over an open session; its stdout and the first line of its stderr come back
// in GB2312, everything else as the session gave it.
ssh::command_result run_remote_command(ssh::session& session, const std::string& command);

}  // namespace vorn
