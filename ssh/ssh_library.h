#pragma once

// Handle-based adapter over the session object (ssh/session.h), kept only while the guard and the
// window still call through handles; new code uses ssh/session.h directly.

#include <cstdint>
#include <functional>
#include <string>

namespace vorn::ssh {

// Called once at start-up, before any other entry point. The argument is unused (always 0).
std::int32_t ssh_init(std::int32_t flags);

// Opens and authenticates a session (see ssh_open in ssh/session.h). Returns a handle > 0, or 0
// on any failure.
std::int32_t ssh_open(const char* host, std::int32_t port, const char* user, const char* password);

// Runs one command on the session. The returned text is zero-terminated and owned by the session:
// it stays valid until the next call on that session or its close. Null when the command did not
// run to its end. At most 64 KiB of output is kept. `status` is set to the command's exit status
// when known.
const char* ssh_channel_exec(std::int32_t session, const char* command, std::int32_t* status);

// Ends the session and frees everything of it; an unknown or closed handle is ignored.
std::int32_t ssh_close(std::int32_t session, const char* unused);

}  // namespace vorn::ssh

namespace vorn {

// The seam through which the tool reaches the four entry points; tests replace members with a
// scripted fake and call reset_ssh_api() afterwards.
struct ssh_entry_points {
    std::function<std::int32_t(std::int32_t)> init;
    std::function<std::int32_t(const char*, std::int32_t, const char*, const char*)> open;
    std::function<const char*(std::int32_t, const char*, std::int32_t*)> channel_exec;
    std::function<std::int32_t(std::int32_t, const char*)> close;
};

ssh_entry_points& ssh_api();
void reset_ssh_api();

// Runs one command through ssh_api() and returns its output in GB2312; the empty text when the
// command gave no output.
std::string run_remote_command(std::int32_t session, const std::string& command);

}  // namespace vorn
