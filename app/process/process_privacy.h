#pragma once

namespace vorn {

// The process holds the SSH password (and the keyring's answer) in memory: a core image or a
// debugger attached by another program of the same user would hand it out. Like ssh-agent and
// sudo, the process makes itself non-dumpable and sets its core size limit to zero, hard limit
// included. Gives false when the system refused either step; the program goes on regardless.
bool keep_memory_private();

}  // namespace vorn
