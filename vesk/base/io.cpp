/*
 * Loops over read, write, pread and pwrite until the requested length has moved, and turns errno
 * into error values. One shared loop, transfer, hands each step the count moved so far, so a step
 * resumes where the last one stopped. WriteAll and PwriteAll pass its result through whole, which
 * makes a short count an error; PwriteFull and the readers hand the count back. The remaining
 * helpers stand apart from that loop.
 */
#include "vesk/base/io.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <fmt/printf.h>

namespace vesk::io {

namespace {

// Repeats `step` until `len` bytes moved, a failure, or a step that moves
// nothing (the end of the file for a read, a refusing device for a write).
template <class Step>
Result<size_t> transfer(size_t len, Step step) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        // Bytes moved before the failure are still reported next to the error.
        if (n < 0) return {done, SystemError(errno)};
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return {done, {}};
}

Error whole(const Result<size_t>& moved, size_t len) {
    // The error goes first: a failed transfer usually has a short count too, and would otherwise
    // lose the system's text.
    if (moved.err) return moved.err;
    if (moved.value != len) return fail("short write");
    return {};
}

}  // namespace

std::string ErrnoText(int err) {
    char buf[256];
    // This is the GNU strerror_r, which returns the text's address and need not use `buf`; the
    // returned string is a copy, so `buf` may go.
    return ::strerror_r(err, buf, sizeof buf);
}

Error SystemError(int err) { return fail(err == ENOENT ? ErrKind::NotFound : ErrKind::Other, ErrnoText(err)); }

void SkipSent(iovec*& at, size_t& left, size_t done) {
    while (left > 0) {
        // For parts "ab", "", "cde", "" and `done` 4: "ab" uses up 2, the empty part none, and
        // "cde" 2, which leaves `at` on "e" and `left` at 2.
        const size_t step = std::min(done, at->iov_len);
        at->iov_base = static_cast<char*>(at->iov_base) + step;
        at->iov_len -= step;
        done -= step;
        if (at->iov_len != 0) return;
        ++at;
        --left;
    }
}

Error WriteAll(int fd, std::string_view bytes) {
    return whole(transfer(bytes.size(), [&](size_t done) {
                     return ::write(fd, bytes.data() + done, bytes.size() - done);
                 }),
                 bytes.size());
}

Result<size_t> PwriteFull(int fd, std::string_view bytes, int64_t offset) {
    return transfer(bytes.size(), [&](size_t done) {
        return ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
}

Error PwriteAll(int fd, std::string_view bytes, int64_t offset) {
    return whole(PwriteFull(fd, bytes, offset), bytes.size());
}

Result<size_t> ReadFull(int fd, void* buf, size_t len) {
    auto* out = static_cast<char*>(buf);
    return transfer(len, [&](size_t done) { return ::read(fd, out + done, len - done); });
}

Result<size_t> PreadFull(int fd, void* buf, size_t len, int64_t offset) {
    auto* out = static_cast<char*>(buf);
    return transfer(len, [&](size_t done) {
        return ::pread(fd, out + done, len - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
}

Error CopyAll(int in, int out, size_t blockSize) {
    // A block size of 0 becomes 1, since a read of no bytes would look like the end of the file.
    std::vector<char> buffer(std::max<size_t>(blockSize, 1));
    for (;;) {
        const Result<size_t> n = ReadFull(in, buffer.data(), buffer.size());
        if (n.err) return n.err;
        if (n.value == 0) return {};
        if (Error err = WriteAll(out, std::string_view(buffer.data(), n.value))) return err;
        // ReadFull comes back short without an error only at the end, so another read is not
        // needed.
        if (n.value < buffer.size()) return {};
    }
}

Result<UniqueFd> OpenRegular(const std::string& path, struct stat& info) {
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {UniqueFd(), fail(fmt::sprintf("open %s: %s", path, ErrnoText(errno)))};
    // Looks at the open descriptor, not the path, so the attributes belong to the very file handed
    // back even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return {UniqueFd(), fail(fmt::sprintf("stat %s: %s", path, ErrnoText(errno)))};
    if (!S_ISREG(info.st_mode)) return {UniqueFd(), fail(fmt::sprintf("%s is not a regular file", path))};
    return {std::move(fd), {}};
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace vesk::io
