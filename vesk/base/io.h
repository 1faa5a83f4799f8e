#pragma once
// The library's one I/O kit: whole transfers over descriptors that retry on
// EINTR and never take a short read for anything but the end of the file, the
// text of a system error, and the few byte helpers several packages share.
//
// Error values carry the system's text only ("No space left on device"), with
// the kind NotFound for ENOENT; callers put what and which file in front.

#include <netinet/in.h>
#include <sys/uio.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vesk::io {

// The system's text of an errno value; thread-safe.
std::string ErrnoText(int err);

// The error value of an errno: its text, kind NotFound for ENOENT.
Error SystemError(int err);

// Writes every byte or fails ("short write" when the file takes no more bytes
// without an error).
Error WriteAll(int fd, std::string_view bytes);
Error PwriteAll(int fd, std::string_view bytes, int64_t offset);

// Writes until every byte is written, a failure, or a write that takes
// nothing; the count written, for callers with their own short-write text.
Result<size_t> PwriteFull(int fd, std::string_view bytes, int64_t offset);

// Reads `len` bytes, fewer only at the end of the file; the count read.
Result<size_t> ReadFull(int fd, void* buf, size_t len);
Result<size_t> PreadFull(int fd, void* buf, size_t len, int64_t offset);

// Copies everything from `in`'s position to its end onto `out`, in blocks of
// `blockSize` bytes; fails on the first read or write that fails.
Error CopyAll(int in, int out, size_t blockSize = 64 * 1024);

// Opens `path` to read without ever blocking on it (a FIFO or a device would
// hang the caller) and refuses anything but a regular file; `info` gets its
// attributes. Errors: "open <path>: <system text>", "stat <path>: ...",
// "<path> is not a regular file".
Result<UniqueFd> OpenRegular(const std::string& path, struct stat& info);

// Steps the parts `at` .. `at + left` past `done` bytes a gathered write
// (sendmsg, writev) took, and past parts left empty: what is still to go.
void SkipSent(iovec*& at, size_t& left, size_t done);

// The value of one hexadecimal digit, -1 for any other character.
int HexValue(char c);

// 127.0.0.1 at `port` (0: the kernel's choice when binding).
sockaddr_in LoopbackAddress(uint16_t port);

}  // namespace vesk::io
