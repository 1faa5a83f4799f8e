#pragma once
// Serial lines: the devices the system knows as serial ports, and a port
// opened raw at a chosen speed and framing, written one whole buffer per call.
//
// The list comes from the kernel's tty class folder: an entry with a driver
// behind it (a `device` entry) is a serial line; virtual consoles and pseudo
// terminals have none. Tests point the listing at a folder of their own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vesk::serial {

// The serial devices, as "/dev/<name>", sorted; empty when the folder cannot be read.
std::vector<std::string> ListPorts();

// Lists from `dir` instead of /sys/class/tty; an empty text restores it. Tests only.
void UseTtyClassDir(std::string dir);

struct Mode {
    int baud = 115200;
    int dataBits = 8;  // 5 to 8
    bool parity = false;  // even parity when set
    int stopBits = 1;  // 1 or 2
};

class Port {
public:
    // Opens `name` for writing and reading, without making it the process's
    // controlling terminal, in raw mode (no line editing, echo, signals or
    // output processing) at `mode`. Errors: "Can't open the serial port '%s'. %s"
    // and "Can't set up the serial port '%s'. %s".
    static Result<Port> Open(const std::string& name, const Mode& mode = {});

    Port() = default;

    // Writes all of `bytes` before any other writer of this port may: callers
    // that share a port serialise their calls. Answers the count written.
    Result<std::size_t> Write(std::string_view bytes);

    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::string name_;
};

}  // namespace vesk::serial
