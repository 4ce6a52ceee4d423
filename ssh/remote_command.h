#pragma once

#include "ssh/session.h"

#include <string>

namespace vorn {

// UTF-8 bytes to GB2312 bytes. Output that is not empty never converts to the empty text:
// bytes that are not UTF-8 or have no GB2312 form are replaced by '?'.
std::string utf8_to_gb2312(const std::string& utf8);

// Runs one command over an open session; its stdout comes back in GB2312, for the count the
// window compares. Everything else, the first line of stderr included, comes back as the server
// sent it: that line is a reason shown to a person (log, notification), and they read UTF-8.
ssh::command_result run_remote_command(ssh::session& session, const std::string& command);

}  // namespace vorn
