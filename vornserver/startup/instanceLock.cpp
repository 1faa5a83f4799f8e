#include "vornserver/startup/instanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <fmt/printf.h>
#include <sstream>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"

namespace vorn {

namespace {

std::string lockPath(const std::string& configPath) { return vesk::JoinPath(configPath, instanceLockFile); }

// A decimal number; portNotYetKnown when the text is none.
int parseNumber(const std::string& text) {
    int value = portNotYetKnown;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : portNotYetKnown;
}

// The command line of a process as one text, its arguments joined by blanks.
std::string commandOf(pid_t pid) {
    if (pid <= 0) return "";
    vesk::UniqueFd fd(::open(fmt::sprintf("/proc/%d/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string text(4096, '\0');
    auto got = vesk::io::ReadFull(fd.get(), text.data(), text.size());
    if (got.err) return "";
    text.resize(got.value);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

// The record as the holder wrote it: "<key> <value>" lines.
runningServer readRecord(int fd) {
    std::string text(4096, '\0');
    auto got = vesk::io::PreadFull(fd, text.data(), text.size(), 0);
    text.resize(got.err ? 0 : got.value);
    runningServer server;
    std::istringstream lines(text);
    std::string key, value;
    while (lines >> key >> value) {
        if (key == "pid") {
            server.pid = std::max(parseNumber(value), 0);
        } else if (key == "client_port") {
            server.clientPort = parseNumber(value);
        } else if (key == "web_port") {
            server.webPort = parseNumber(value);
        } else if (key == "token") {
            server.token = value;
        }
    }
    server.command = commandOf(server.pid);
    return server;
}

std::string portText(int port) {
    if (port == portNotYetKnown) return "not known yet";
    if (port == portNotServed) return "none";
    return std::to_string(port);
}

}  // namespace

std::string describeRunning(const runningServer& server) {
    std::string who = server.pid > 0 ? fmt::sprintf("pid %d", server.pid) : std::string("pid not written yet");
    if (!server.command.empty()) who += " (" + server.command + ")";
    return fmt::sprintf("%s, client port %s, web port %s", who, portText(server.clientPort),
                        portText(server.webPort));
}

void instanceLock::publish(int clientPort, int webPort) {
    clientPort_ = clientPort;
    webPort_ = webPort;
    write();
}

// Written over the old content and then cut to its length, so that a reader
// never meets an empty file after the first write.
void instanceLock::write() {
    const std::string text = fmt::sprintf("pid %d\nclient_port %d\nweb_port %d\ntoken %s\n", ::getpid(), clientPort_,
                                          webPort_, token_);
    if (vesk::io::PwriteAll(fd_.get(), text, 0)) return;
    (void)!::ftruncate(fd_.get(), static_cast<off_t>(text.size()));
}

lockAttempt takeInstanceLock(const std::string& configPath) {
    lockAttempt attempt;
    const std::string path = lockPath(configPath);
    vesk::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        attempt.err = vesk::fail(fmt::sprintf("Can't open the lock file '%s'. %s", path, vesk::io::ErrnoText(errno)));
        return attempt;
    }
    // A -stop or -status of this configuration holds the lock shared for a
    // moment to learn whether a server runs: that is no server, so a few
    // short tries pass it.
    int tries = 0;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK && ++tries < 5) {
            vesk::Clock::current().sleepFor(std::chrono::milliseconds(20));
            continue;
        }
        if (err == EWOULDBLOCK) {
            attempt.holder = readRecord(fd.get());
        } else {
            attempt.err = vesk::fail(fmt::sprintf("Can't lock the file '%s'. %s", path, vesk::io::ErrnoText(err)));
        }
        return attempt;
    }
    // The token is read only by the server's own user (and root).
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || ((info.st_mode & 077) != 0 &&
                                                                     ::fchmod(fd.get(), 0600) != 0)) {
        attempt.err = vesk::fail(fmt::sprintf("Can't keep the lock file '%s' private. %s", path,
                                              vesk::io::ErrnoText(errno)));
        return attempt;
    }
    auto key = vesk::GenerateAESKey(256);
    if (key.err) {
        attempt.err = key.err;
        return attempt;
    }
    attempt.lock.fd_ = std::move(fd);
    attempt.lock.token_ = vesk::HexEncode(key.value);
    attempt.lock.write();
    return attempt;
}

vesk::Result<std::optional<runningServer>> runningInstance(const std::string& configPath) {
    const std::string path = lockPath(configPath);
    vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) return {};
        return {{}, vesk::fail(fmt::sprintf("Can't read the lock file '%s'. %s", path, vesk::io::ErrnoText(err)))};
    }
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return {};  // nobody holds it; closing lets go at once
    if (errno != EWOULDBLOCK) {
        return {{}, vesk::fail(fmt::sprintf("Can't lock the file '%s'. %s", path, vesk::io::ErrnoText(errno)))};
    }
    return {readRecord(fd.get()), {}};
}

}  // namespace vorn
