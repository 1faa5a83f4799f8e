#pragma once
// A browser's side of a kept-alive HTTP/1.1 connection to 127.0.0.1, written
// by hand so that a round trip costs the benchmarks nothing beyond two system
// calls: no connection per request, no client library between them.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "vesk/base/io.h"

namespace vbench {

// A connected socket with Nagle off, or -1.
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = vesk::io::LoopbackAddress(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// One request on a kept-alive connection, GET of `target` without a body,
// else a form POST, carrying the session cookie once one was given, as a
// browser does: false when the connection ended or the answer was not 200
// (the caller reconnects); `closing` when the server announced its close.
// The answer's body goes to `answer` when one is asked for.
inline bool roundTrip(int fd, bool& closing, std::string& cookie, const std::string& target = "/ping",
                      const std::string& body = "", std::string* answer = nullptr) {
    const std::string request =
        (body.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: bench\r\n" +
        (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
        (body.empty() ? std::string()
                      : "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n") +
        "\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string data;
    char buf[4096];
    std::size_t headEnd = std::string::npos, want = 0;
    while (headEnd == std::string::npos || data.size() < headEnd + 4 + want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const std::string head = data.substr(0, headEnd);
            std::string lower(head);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            const auto at = lower.find("content-length:");
            want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
            closing = lower.find("connection: close") != std::string::npos;
            if (const auto set = lower.find("set-cookie: "); set != std::string::npos) {
                cookie = head.substr(set + 12, head.find(';', set) - set - 12);
            }
        }
    }
    if (answer) *answer = data.substr(headEnd + 4, want);
    return data.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace vbench
