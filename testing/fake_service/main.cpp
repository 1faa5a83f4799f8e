// A stand-in service for the watchdog's tests: listens on 127.0.0.1:<port> and
// appends one line per event to <record file>: "start <pid>" once it holds its
// port (before it listens, so whoever connects finds the start recorded), then
// "peer <port>" for every connection it accepts (and closes at once).
// It exits with status 1 when it cannot listen, and otherwise runs until killed.
//
// Usage: fake_service <port> <record file>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void record(const char* file, const std::string& line) {
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) std::perror("write");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <record file>\n", argv[0]);
        return 2;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The test holds the port bound (not listening) for the whole run, so that
    // nothing else takes it between the stand-in's restarts.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        return 1;
    }
    record(argv[2], "start " + std::to_string(::getpid()));
    if (::listen(fd, 16) != 0) {
        std::perror("listen");
        return 1;
    }
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (c < 0) continue;
        record(argv[2], "peer " + std::to_string(ntohs(peer.sin_port)));
        ::close(c);
    }
}
