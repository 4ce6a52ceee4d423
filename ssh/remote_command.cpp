#include "ssh/remote_command.h"

#include "ssh/ssh_library.h"

namespace vorn {

// Placeholder until the conversion lands.
std::string utf8_to_gb2312(const std::string& utf8) { return utf8; }

std::string run_remote_command(std::int32_t session, const std::string& command) {
    std::int32_t unused = 0;
    const char* out = ssh_api().channel_exec(session, command.c_str(), &unused);
    return utf8_to_gb2312(out != nullptr ? std::string(out) : std::string());
}

}  // namespace vorn
