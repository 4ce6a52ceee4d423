#pragma once

#include <cstdint>
#include <functional>

// Our SSH client layer over libssh. It lives in a namespace because libssh itself exports a C
// function named ssh_init.
namespace vorn::ssh {

// Called once at start-up, before any other entry point. The argument is unused (always 0).
std::int32_t ssh_init(std::int32_t flags);

// Opens and authenticates a session. Returns a handle > 0, or 0 or less on any failure.
// Password authentication (keyboard-interactive answered with the password where that is what
// the server offers); host keys checked against ~/.ssh/known_hosts, new hosts recorded, changed
// keys refused. Connecting and logging in together give up after 10 s.
std::int32_t ssh_open(const char* host, std::int32_t port, const char* user, const char* password);

// Runs one command on a new channel of the session and reads its standard output to the end.
// The returned text is zero-terminated and owned by the session: it stays valid until the next
// call on that session or its close. Null when the channel or the command fails. `status` is set
// to the command's exit status when known; callers may ignore it. Standard error is read and
// dropped. Output holding a zero byte ends there for the caller. A command that has not finished
// within 15 s gives null; the session stays usable.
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

}  // namespace vorn
