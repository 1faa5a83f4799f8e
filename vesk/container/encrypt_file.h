#pragma once
// The encrypted file container: a stored file's content encrypted block by
// block behind a head signature and the plaintext size, so that any byte range
// can be read or overwritten without converting the whole file.
//
// Layout (S = signature length, B = cipher block size, H = S + 8):
//   [0, S)       the head signature
//   [S, S + 4)   bits 0-31 of the plaintext size P, big-endian
//   [S + 4, H)   bits 32-63 of P, big-endian
//   H + i * B    block i: plaintext bytes [i * B, i * B + B) encrypted on
//                their own, no chaining, no initialisation vector
// The header names neither cipher nor key. A block that holds only zero bytes
// on disk (a hole left by writing past the end or by growing the size) reads
// as zero plaintext.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/arriving.h"
#include "vesk/base/error.h"
#include "vesk/container/cipher.h"

namespace vesk {

struct ContainerGate;
class ContainerFile;

// 8 bytes: bits 0-31 big-endian, then bits 32-63 big-endian.
std::string Int64ToBytes(uint64_t value);
// The value of the first 8 bytes read as Int64ToBytes writes them; 0 for fewer than 8.
uint64_t BytesToInt64(std::string_view bytes);

// The error of a Read whose blocks lie wholly beyond the end of the file;
// callers serving a client answer it like an empty result.
Error EndOfFile();

// Set up once and then safe to use from many tasks at once. File arguments
// are open descriptors that the caller owns; path arguments are opened
// (without blocking: anything but a regular file is refused) and closed inside
// the call. A cipher whose block size is 0 makes every operation that touches
// blocks fail with an error.
//
// Writes and size changes of one stored file take turns across every
// container object and descriptor of the process (the file is known by its
// device and inode), so two tasks writing neighbouring bytes of one block
// never lose each other's bytes. Reads take no turn.
//
// Each call borrows a worker of this container: the cipher keyed once and
// scratch buffers that grow to the largest call and are reused, so no call
// keys the cipher or allocates buffers sized to its data once warm.
// A large read is read and deciphered piece by piece on the caller's task.
class EncryptFile {
public:
    EncryptFile(std::unique_ptr<Cipher> cipher, std::string headSignature);
    ~EncryptFile();
    EncryptFile(const EncryptFile&) = delete;
    EncryptFile& operator=(const EncryptFile&) = delete;

    int64_t BlockSize() const { return blockSize; }
    int64_t HeadSize() const { return headSize; }

    // The stored size when the file starts with the signature and 8 more bytes.
    std::optional<uint64_t> readHeader(int fd) const;
    // The signature at offset 0, then the size; false when a write fails or falls short.
    bool WriteHeader(int fd, uint64_t size) const;
    // Int64ToBytes(size) after the signature; true when all 8 bytes were written.
    bool UpdateSize(int fd, uint64_t size) const;

    // The stored size of the file at `path`; 0 when it cannot be opened, is
    // not a regular file or is no container.
    uint64_t GetFileSize(const std::string& path) const;
    bool IsEncryptedFile(const std::string& path) const;

    // Sets the stored size and leaves the block area H + B * (size / B + 1)
    // bytes long; bytes at and beyond `size` read as zeros when the size grows
    // again later.
    Error TruncateSize(int fd, uint64_t size) const;

    // Plaintext bytes [offset, min(offset + length, P)). EndOfFile() when no
    // block lies at the range; an offset + length that wraps is refused. A
    // container shorter than its stored size reads zeros where blocks are missing.
    Result<std::string> Read(int fd, uint64_t offset, uint64_t length) const;
    // As Read, into the caller's buffer of at least `length` bytes; the count read.
    Result<size_t> ReadInto(int fd, uint64_t offset, char* out, size_t length) const;

    // Overwrites plaintext bytes [offset, offset + data.size()), growing the
    // stored size when the write ends beyond it.
    Error Write(int fd, uint64_t offset, std::string_view data) const;

    // A write's data may be enciphered while it still arrives, before the
    // write takes the file's turn, so that the turn holds little more than the
    // disk's share. SealArrived enciphers in place the blocks of `data` (the
    // bytes meant for [offset, offset + data.size())) that lie wholly inside
    // that range and within its first `arrived` bytes, from `sealed` on (what
    // the previous call returned; 0 at first), and returns the new mark.
    // WriteSealed writes such data as Write writes it in the clear; Unseal
    // turns it back into the clear.
    Result<size_t> SealArrived(uint64_t offset, std::span<char> data, size_t arrived, size_t sealed) const;
    Error Unseal(uint64_t offset, std::span<char> data, size_t sealed) const;
    Error WriteSealed(int fd, uint64_t offset, std::string_view data, size_t sealed) const;

    // Whole-file conversions. The destination must be another file than the
    // source; the result is written to a temporary sibling and renamed over
    // the destination at the end, so a failure leaves the destination as it
    // was. A source that is already in the target form is left alone and
    // counts as success. A container shorter than its stored size needs is
    // reported as damaged.
    Error EncryptFileTo(const std::string& source, const std::string& destination) const;
    Result<bool> DecryptFile(const std::string& source, const std::string& destination) const;
    // The same from the file open on `source` (`named` in errors) into the
    // entry `name` of the folder open on `folder`: nothing is looked up by
    // path, so what is read is the file opened and the copy lands in that
    // folder, whatever became of their names. A link at `name` is replaced,
    // never written through.
    Error EncryptFileTo(int source, const std::string& named, int folder, const std::string& name) const;
    Result<bool> DecryptFile(int source, const std::string& named, int folder, const std::string& name) const;
    // The encryption of the plain file open on `source` written into the
    // empty file open on `destination` (an unfinished upload's output, say):
    // nothing is named, nothing renamed.
    Error EncryptInto(int source, int destination) const;
    // The plain content of the container open on `source` written into the
    // empty file open on `destination`, nothing named or renamed; `named`
    // names the source in errors. Answers as DecryptFile does: true also for
    // a source that is no container, whose content is then left unwritten.
    Result<bool> DecryptInto(int source, int destination, const std::string& named) const;

    // Whether large reads share their pieces with the process's helpers
    // (vesk/base/helpers.h; on by default); off, every read is worked by its
    // caller alone, as the benchmarks compare. It switches the helpers for
    // all their other users too.
    static void ShareLargeReads(bool on);

private:
    friend class ContainerFile;
    struct Workspace;
    class Lease;
    class TempSibling;

    Error usable() const;
    Error encryptInto(int source, uint64_t size, int destination, const std::string& named) const;
    Error wholeContainer(int64_t length, uint64_t stored, const std::string& named) const;
    Error decryptInto(int source, uint64_t stored, int destination, const std::string& named) const;
    Error encryptFileTo(int source, const std::string& named, TempSibling& destination) const;
    Result<bool> decryptFile(int source, const std::string& named, TempSibling& destination) const;
    Error writeSize(int fd, uint64_t size) const;
    Error writeHeaderUnlocked(int fd, uint64_t size) const;
    uint64_t knownSize(int fd, ContainerGate& gate) const;
    Error storeSize(int fd, ContainerGate& gate, uint64_t size) const;
    Error writeTurn(Workspace& ws, int fd, ContainerGate& gate, uint64_t offset, std::string_view data,
                    size_t sealed = 0) const;
    Error decryptInto(Workspace& ws, const char* in, char* out, size_t len) const;
    Error truncateTurn(int fd, ContainerGate& gate, uint64_t size) const;
    class PieceRun;
    Result<std::unique_ptr<ArrivingBytes>> beginRead(Workspace& ws, int fd, uint64_t offset, char* out,
                                                     size_t length) const;
    Error readBlocks(Workspace& ws, int fd, uint64_t offset, char* out, size_t length) const;
    struct ReadSpan;
    Error readPieceOf(Workspace& ws, const ReadSpan& r, size_t i, bool probe) const;
    Error decryptInPlace(Workspace& ws, char* blocks, size_t len) const;
    Result<std::string> decryptBlocks(std::string_view raw) const;
    std::optional<int64_t> blockPos(uint64_t block) const;
    std::unique_ptr<Workspace> takeWorkspace() const;
    void giveBack(std::unique_ptr<Workspace> ws) const;

    std::unique_ptr<Cipher> cipher;
    std::string headSignature;
    int64_t blockSize;
    int64_t headSize;
    std::string sig;
    int64_t lenSig;

    mutable std::mutex spareSync;  // guards `spare`
    mutable std::vector<std::unique_ptr<Workspace>> spare;
};

// One container file kept open by its user (a file handle of the data path),
// for one task at a time: the stored size is read once and then kept in
// memory instead of being read from the header at every call, and one worker
// of the container serves the object's whole life. The size stays right while
// every writer of the file in this process goes through a container (objects
// of this kind or the calls that take a descriptor); writers in other
// processes are not seen. The descriptor stays the caller's and must outlive
// the object. Operations behave as the container's own of the same names.
class ContainerFile {
public:
    ContainerFile(std::shared_ptr<const EncryptFile> container, int fd);
    ~ContainerFile();
    ContainerFile(const ContainerFile&) = delete;
    ContainerFile& operator=(const ContainerFile&) = delete;

    // The stored size; 0 for a file without a valid header.
    uint64_t Size();
    Result<std::string> Read(uint64_t offset, uint64_t length);
    Result<size_t> ReadInto(uint64_t offset, char* out, size_t length);
    // As ReadInto, but a large read may return while its plaintext is still
    // arriving in `out`: then `arriving` is set and makes the rest front to
    // back. It must end before `out`, this object or the descriptor do.
    Result<size_t> ReadArriving(uint64_t offset, char* out, size_t length, std::unique_ptr<ArrivingBytes>& arriving);
    Error Write(uint64_t offset, std::string_view data);
    Error WriteSealed(uint64_t offset, std::string_view data, size_t sealed);
    Error TruncateSize(uint64_t size);

private:
    std::shared_ptr<const EncryptFile> container_;
    int fd_;
    Error err_;  // why the file cannot be served, for every call
    std::shared_ptr<ContainerGate> gate_;
    std::unique_ptr<EncryptFile::Workspace> ws_;
};

// A container over `cipher` with `headSignature` as its head; the server uses
// "Veltrimaxoquandle".
std::shared_ptr<EncryptFile> CreateEncryptFile(std::unique_ptr<Cipher> cipher, std::string headSignature);

}  // namespace vesk
