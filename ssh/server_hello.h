#pragma once

// What a server says before any key is exchanged: its version line (possibly after other lines)
// and its first packet, KEXINIT, sent in clear. We read it to learn whether the server has a host
// certificate, which libssh 0.10 never asks for.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::ssh {

// Most bytes read before the version line, and the largest first packet accepted.
inline constexpr std::size_t max_hello_lines_bytes = 16 * 1024;
inline constexpr std::size_t max_kexinit_packet_bytes = 256 * 1024;

struct server_hello {
    enum class state { incomplete, complete, malformed };
    state status = state::incomplete;
    std::string host_key_algorithms;  // comma-separated, as the server listed them
    std::string problem;              // what was wrong, when malformed
};

// Reads everything received so far from the server. `incomplete` asks for more bytes.
server_hello read_server_hello(std::string_view received);

// Whether a host key algorithm list holds a certificate type (`...-cert-v01@openssh.com`).
bool offers_host_certificate(std::string_view host_key_algorithms);

}  // namespace vorn::ssh
