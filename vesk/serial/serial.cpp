/*
 * Lists serial devices from a folder of tty entries and opens one as a raw line. Port::Open goes
 * in stages: it opens the device, translates the mode into termios constants, then edits the
 * current settings and applies them, and the first failing stage ends it with an error naming the
 * port. Port::Write then pushes a buffer through that descriptor. The folder path is the one piece
 * of state shared between calls, and its mutex guards it.
 */
#include "vesk/serial/serial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"

namespace vesk::serial {
namespace {

constexpr const char* defaultTtyClassDir = "/sys/class/tty";

std::mutex ttyClassSync;  // guards ttyClassDir
std::string ttyClassDir = defaultTtyClassDir;

// termios takes speeds as B constants, so a speed outside this table is refused, and `speed` is
// then left as it was.
bool speedOf(int baud, speed_t& speed) {
    static constexpr std::pair<int, speed_t> speeds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& [b, s] : speeds) {
        if (b == baud) {
            speed = s;
            return true;
        }
    }
    return false;
}

bool sizeOf(int dataBits, tcflag_t& size) {
    switch (dataBits) {
        case 5: size = CS5; return true;
        case 6: size = CS6; return true;
        case 7: size = CS7; return true;
        case 8: size = CS8; return true;
        default: return false;
    }
}

}  // namespace

std::vector<std::string> ListPorts() {
    std::string dir;
    {
        // Only the copy is made under the lock; the folder is read after its release, so a slow
        // listing holds nobody up.
        std::lock_guard lock(ttyClassSync);
        dir = ttyClassDir;
    }
    auto names = files::ReadNames(dir);
    if (names.err) return {};
    std::vector<std::string> ports;
    for (const std::string& name : names.value) {
        struct stat st {};
        // stat follows links, so a `device` link whose target is gone does not count. For ttyUSB0
        // it looks at <dir>/ttyUSB0/device and lists "/dev/ttyUSB0".
        if (::stat(JoinPath(JoinPath(dir, name), "device").c_str(), &st) == 0) ports.push_back("/dev/" + name);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

void UseTtyClassDir(std::string dir) {
    std::lock_guard lock(ttyClassSync);
    ttyClassDir = dir.empty() ? defaultTtyClassDir : std::move(dir);
}

Result<Port> Port::Open(const std::string& name, const Mode& mode) {
    Port port;
    port.name_ = name;
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    port.fd_.reset(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!port.fd_) return {{}, fail(fmt::sprintf("Can't open the serial port '%s'. %s", name, io::ErrnoText(errno)))};
    const auto setupError = [&](const std::string& why) {
        return Result<Port>{{}, fail(fmt::sprintf("Can't set up the serial port '%s'. %s", name, why))};
    };
    speed_t speed{};
    tcflag_t size{};
    // The mode is checked before any setting is touched, so an unsupported one leaves the line
    // configured as it was.
    if (!speedOf(mode.baud, speed)) return setupError(fmt::sprintf("Unsupported speed %d", mode.baud));
    if (!sizeOf(mode.dataBits, size)) return setupError(fmt::sprintf("Unsupported data bits %d", mode.dataBits));
    if (mode.stopBits != 1 && mode.stopBits != 2) {
        return setupError(fmt::sprintf("Unsupported stop bits %d", mode.stopBits));
    }

    termios tio{};
    // Also fails for a file that is no terminal, which open alone accepts.
    if (::tcgetattr(port.fd_.get(), &tio) != 0) return setupError(io::ErrnoText(errno));
    ::cfmakeraw(&tio);
    // CSIZE is a mask of several bits and must be cleared before a size is set, or the old size
    // would mix with the new. With PARODD cleared, PARENB alone means even parity.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines; CREAD turns the receiver on.
    tio.c_cflag |= size | CLOCAL | CREAD;
    if (mode.parity) tio.c_cflag |= PARENB;
    if (mode.stopBits == 2) tio.c_cflag |= CSTOPB;
    // A read waits for at least one byte, with no time limit.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // The first two calls only edit the structure; tcsetattr applies it to the device, at once.
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(port.fd_.get(), TCSANOW, &tio) != 0) {
        return setupError(io::ErrnoText(errno));
    }
    return {std::move(port), {}};
}

Result<std::size_t> Port::Write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The system may take only part: if 4 of 10 bytes go out, the next round sends the other
        // 6. After an error, `done` still tells how many were taken.
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // Interrupted by a signal before any byte was taken, so the same rest is tried again.
            if (errno == EINTR) continue;
            return {done, fail(fmt::sprintf("Can't write to the serial port '%s'. %s", name_, io::ErrnoText(errno)))};
        }
        done += static_cast<std::size_t>(n);
    }
    return {done, {}};
}

}  // namespace vesk::serial
