#pragma once

// A plain HTTP/1.1 GET on 127.0.0.1, for tests that read a local web server's answer (the metrics
// endpoint, Prometheus's API) without any HTTP library in between. Plain POSIX, no Qt.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace vorn::test {

// The body of a 200 answer to GET `path` on 127.0.0.1:`port`; empty for any other answer or
// none. The server must close the connection after it (Connection: close is asked for).
inline std::string http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return {};
    std::string head = answer.substr(0, body);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("transfer-encoding: chunked") == std::string::npos)
        return answer.substr(body + 4);
    // Chunks: a hex length line, that many bytes, a line break; a zero length ends them.
    std::string whole;
    for (std::size_t at = body + 4;;) {
        const std::size_t line_end = answer.find("\r\n", at);
        if (line_end == std::string::npos) return {};
        const std::size_t length = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
        if (length == 0) return whole;
        whole += answer.substr(line_end + 2, length);
        at = line_end + 2 + length + 2;
    }
}

}  // namespace vorn::test
