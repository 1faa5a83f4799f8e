/*
 * Forwards TCP connections from a loopback port to a target, and can break them on demand. One
 * thread accepts, and each accepted client gets a pump thread that connects to the target and
 * copies bytes both ways. The pump threads own their sockets; cut() only shuts them down, which
 * wakes the pumps to close them.
 */
#include "testing/cutProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vtest {

CutProxy::CutProxy(std::string targetHost, int targetPort) : host_(std::move(targetHost)), targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("the proxy cannot listen");
    }
    // The bind asked for port 0, so getsockname supplies the port the kernel picked.
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
}

CutProxy::~CutProxy() {
    // Set before the listener is shut down, so the acceptor sees it when it wakes and returns.
    stopping_ = true;
    cut();
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no further task can be added to tasks_.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> tasks;
    {
        // The threads are joined outside the lock, because each pump needs sync_ to finish.
        std::lock_guard lock(sync_);
        tasks.swap(tasks_);
    }
    for (std::thread& t : tasks) t.join();
}

void CutProxy::cut() {
    // Set before the lock is taken: a pump registering after the loop below sees the flag and ends
    // itself.
    cut_ = true;
    std::lock_guard lock(sync_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void CutProxy::restore() { cut_ = false; }

void CutProxy::accept() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        if (client < 0) continue;
        if (cut_) {
            ::close(client);
            continue;
        }
        std::lock_guard lock(sync_);
        tasks_.emplace_back([this, client] { pump(client); });
    }
}

void CutProxy::pump(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(targetPort_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        return;
    }
    {
        std::lock_guard lock(sync_);
        open_.insert(client);
        open_.insert(server);
        // A cut that came while this one was connecting ends it too.
        if (cut_) {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
        }
    }
    char buf[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // Either side ending closes both, so a half-closed connection is not kept up.
    for (bool open = true; open;) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            // send may take only part of the data, so it repeats until all n bytes are out.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(fds[1 - i].fd, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) {
                    open = false;
                    break;
                }
                sent += m;
            }
        }
    }
    // Erasing and closing under one lock keeps cut() from shutting down a descriptor number that
    // has been reused.
    std::lock_guard lock(sync_);
    open_.erase(client);
    open_.erase(server);
    ::close(client);
    ::close(server);
}

}  // namespace vtest
