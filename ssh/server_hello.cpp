#include "ssh/server_hello.h"

#include <cstdint>
#include <utility>

namespace vorn::ssh {
namespace {

constexpr unsigned char msg_kexinit = 20;
constexpr std::size_t cookie_bytes = 16;

server_hello malformed(std::string problem) {
    server_hello hello;
    hello.status = server_hello::state::malformed;
    hello.problem = std::move(problem);
    return hello;
}

std::uint32_t read_u32(std::string_view bytes) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

// Takes one length-prefixed name-list off the front of `rest`; false when it does not fit.
bool take_name_list(std::string_view& rest, std::string_view& list) {
    if (rest.size() < 4) return false;
    const std::uint32_t length = read_u32(rest);
    rest.remove_prefix(4);
    if (length > rest.size()) return false;
    list = rest.substr(0, length);
    rest.remove_prefix(length);
    return true;
}

}  // namespace

server_hello read_server_hello(std::string_view received) {
    // Lines before the version line are allowed; each ends in LF (CR LF on the wire). All of
    // them, the version line included, must end within the first max_hello_lines_bytes.
    const std::string_view head = received.substr(0, max_hello_lines_bytes);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) {
            if (received.size() >= max_hello_lines_bytes) return malformed("no version line");
            return {};
        }
        const std::string_view line = head.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, 4) == "SSH-") {
            if (line.substr(0, 8) != "SSH-2.0-" && line.substr(0, 9) != "SSH-1.99-") {
                return malformed("not SSH 2: " + std::string(line.substr(0, 64)));
            }
            break;
        }
    }

    std::string_view packet = received.substr(start);
    if (packet.size() < 4) return {};
    const std::uint32_t length = read_u32(packet);
    if (length < 1 + 1 + cookie_bytes || length > max_kexinit_packet_bytes) {
        return malformed("first packet of " + std::to_string(length) + " bytes");
    }
    if (packet.size() - 4 < length) return {};
    packet = packet.substr(4, length);
    const auto padding = static_cast<unsigned char>(packet[0]);
    if (padding + 1u > packet.size()) return malformed("padding beyond the packet");
    std::string_view payload = packet.substr(1, packet.size() - 1 - padding);
    if (payload.empty() || static_cast<unsigned char>(payload[0]) != msg_kexinit) {
        return malformed("first packet is not KEXINIT");
    }
    if (payload.size() < 1 + cookie_bytes) return malformed("KEXINIT too short");
    payload.remove_prefix(1 + cookie_bytes);
    std::string_view kex_algorithms;
    std::string_view host_key_algorithms;
    if (!take_name_list(payload, kex_algorithms) || !take_name_list(payload, host_key_algorithms)) {
        return malformed("KEXINIT name-lists do not fit");
    }
    server_hello hello;
    hello.status = server_hello::state::complete;
    hello.host_key_algorithms = std::string(host_key_algorithms);
    return hello;
}

bool offers_host_certificate(std::string_view host_key_algorithms) {
    constexpr std::string_view suffix = "-cert-v01@openssh.com";
    while (!host_key_algorithms.empty()) {
        const std::size_t comma = host_key_algorithms.find(',');
        const std::string_view name = host_key_algorithms.substr(0, comma);
        host_key_algorithms.remove_prefix(
            comma == std::string_view::npos ? host_key_algorithms.size() : comma + 1);
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
            return true;
        }
    }
    return false;
}

}  // namespace vorn::ssh
