#include "vesk/container/encrypt_file.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/hash.h"

namespace vesk {

namespace {

constexpr uint64_t chunkSize = 8192;
constexpr int64_t maxFilePos = std::numeric_limits<off_t>::max();

constexpr const char* errDecrypt = "Can't decrypts the read bytes";
constexpr const char* errShortWrite = "Can't write enough bytes";
constexpr const char* errHeader = "Can't write a header";
constexpr const char* errFormat = "It's not compatible format";
constexpr const char* errEncrypt = "Can't encrypt the bytes";
constexpr const char* errUnusable = "The cipher has no usable key";
constexpr const char* errRange = "Offset out of range";
constexpr const char* errSameFile = "The destination is the source file";

Error osError(std::string_view op, std::string_view path, const Error& cause) {
    if (path.empty()) return fail(fmt::sprintf("%s: %s", op, cause.text()));
    return fail(fmt::sprintf("%s %s: %s", op, path, cause.text()));
}

Error osError(std::string_view op, std::string_view path, int err) { return osError(op, path, io::SystemError(err)); }

UniqueFd openRead(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// A positioned read of `len` bytes, fewer only at the end of the file.
Result<size_t> readAt(int fd, char* buf, uint64_t len, int64_t pos) { return io::PreadFull(fd, buf, len, pos); }

Error writeAllAt(int fd, std::string_view bytes, int64_t pos) {
    const Result<size_t> written = io::PwriteFull(fd, bytes, pos);
    if (written.err) return osError("write", "", written.err);
    if (written.value != bytes.size()) return fail(errShortWrite);
    return {};
}

Error truncateTo(int fd, int64_t length) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return osError("truncate", "", errno);
    return {};
}

bool allZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// A conversion refuses to write onto its own source, whatever name leads there.
Error refuseSameFile(const struct stat& source, const std::string& destination) {
    struct stat dst {};
    if (::stat(destination.c_str(), &dst) == 0 && dst.st_dev == source.st_dev && dst.st_ino == source.st_ino) {
        return fail(errSameFile);
    }
    return {};
}

// The output of a conversion: a fresh sibling of the destination, renamed
// over it by commit() and removed when the conversion does not get so far.
class TempSibling {
public:
    explicit TempSibling(std::string destination) : destination_(std::move(destination)) {}
    ~TempSibling() {
        if (fd_) {
            fd_.reset();
            ::unlink(path_.c_str());
        }
    }
    TempSibling(const TempSibling&) = delete;
    TempSibling& operator=(const TempSibling&) = delete;

    Error create() {
        const std::filesystem::path dst(destination_);
        path_ = (dst.parent_path() / MakeUniqueName("." + dst.filename().string() + ".tmp")).string();
        fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd_) return osError("open", path_, errno);
        // A replaced destination keeps its permission bits, as if it had been rewritten in place.
        struct stat old {};
        if (::stat(destination_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_.get(), old.st_mode & 07777);
        return {};
    }

    int fd() const { return fd_.get(); }

    Error commit() {
        if (!fd_.close()) {
            const int err = errno;
            ::unlink(path_.c_str());
            return osError("close", path_, err);
        }
        if (::rename(path_.c_str(), destination_.c_str()) != 0) {
            const int err = errno;
            ::unlink(path_.c_str());
            return osError("rename", path_, err);
        }
        return {};
    }

private:
    std::string destination_;
    std::string path_;
    UniqueFd fd_;
};

}  // namespace

std::string Int64ToBytes(uint64_t value) {
    const auto low = static_cast<uint32_t>(value);
    const auto high = static_cast<uint32_t>(value >> 32);
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(low >> (24 - 8 * i));
        out[4 + i] = static_cast<char>(high >> (24 - 8 * i));
    }
    return out;
}

uint64_t BytesToInt64(std::string_view bytes) {
    if (bytes.size() < 8) return 0;
    uint32_t low = 0;
    uint32_t high = 0;
    for (int i = 0; i < 4; ++i) {
        low = low << 8 | static_cast<unsigned char>(bytes[i]);
        high = high << 8 | static_cast<unsigned char>(bytes[4 + i]);
    }
    return uint64_t{high} << 32 | low;
}

Error EndOfFile() { return fail(ErrKind::EndOfFile, "EOF"); }

EncryptFile::EncryptFile(std::unique_ptr<Cipher> c, std::string head)
    : cipher(std::move(c)),
      headSignature(std::move(head)),
      blockSize(cipher ? cipher->BlockSize() : 0),
      headSize(static_cast<int64_t>(headSignature.size()) + 8),
      sig(headSignature),
      lenSig(static_cast<int64_t>(sig.size())) {}

std::shared_ptr<EncryptFile> CreateEncryptFile(std::unique_ptr<Cipher> cipher, std::string headSignature) {
    return std::make_shared<EncryptFile>(std::move(cipher), std::move(headSignature));
}

Error EncryptFile::usable() const { return blockSize > 0 ? Error{} : fail(errUnusable); }

std::optional<int64_t> EncryptFile::blockPos(uint64_t block) const {
    if (block > static_cast<uint64_t>((maxFilePos - headSize) / blockSize)) return std::nullopt;
    return headSize + blockSize * static_cast<int64_t>(block);
}

// Decrypts blocks read from disk; a block of zero bytes only was never written
// and stands for zero plaintext.
Result<std::string> EncryptFile::decryptBlocks(std::string_view raw) const {
    const auto b = static_cast<size_t>(blockSize);
    std::string plain = cipher->Decrypt(raw);
    if (plain.size() < (raw.size() + b - 1) / b * b) return {"", fail(errDecrypt)};
    for (size_t at = 0; at < raw.size(); at += b) {
        if (allZero(raw.substr(at, b))) std::fill_n(plain.begin() + static_cast<std::ptrdiff_t>(at), b, '\0');
    }
    return {std::move(plain), {}};
}

std::optional<uint64_t> EncryptFile::readHeader(int fd) const {
    std::string head(sig.size(), '\0');
    Result<size_t> io = readAt(fd, head.data(), head.size(), 0);
    if (io.err || io.value != head.size() || head != sig) return std::nullopt;
    char size[8];
    io = readAt(fd, size, sizeof size, lenSig);
    if (io.err || io.value != sizeof size) return std::nullopt;
    return BytesToInt64(std::string_view(size, sizeof size));
}

bool EncryptFile::WriteHeader(int fd, uint64_t size) const {
    return !writeAllAt(fd, sig, 0) && UpdateSize(fd, size);
}

Error EncryptFile::writeSize(int fd, uint64_t size) const { return writeAllAt(fd, Int64ToBytes(size), lenSig); }

bool EncryptFile::UpdateSize(int fd, uint64_t size) const { return !writeSize(fd, size); }

uint64_t EncryptFile::GetFileSize(const std::string& path) const {
    const UniqueFd fd = openRead(path);
    if (!fd) return 0;
    return readHeader(fd.get()).value_or(0);
}

bool EncryptFile::IsEncryptedFile(const std::string& path) const {
    const UniqueFd fd = openRead(path);
    return fd && readHeader(fd.get()).has_value();
}

Error EncryptFile::TruncateSize(int fd, uint64_t size) const {
    if (Error err = usable()) return err;
    const auto b = static_cast<uint64_t>(blockSize);
    const auto length = blockPos(size / b + 1);
    if (!length) return fail(errRange);

    // Plaintext bytes from the lower of the old and new size on are cleared,
    // so that a size that grows again later reads zeros there, not old data.
    const uint64_t keep = std::min(readHeader(fd).value_or(0), size);
    const uint64_t block = keep / b;
    const int64_t blockAt = *blockPos(block);
    int64_t cutAt = blockAt;
    if (keep % b != 0) {
        std::string raw(b, '\0');
        const Result<size_t> io = readAt(fd, raw.data(), b, blockAt);
        if (io.err) return osError("read", "", io.err);
        std::string plain(b, '\0');
        if (io.value > 0) {
            auto decrypted = decryptBlocks(std::string_view(raw).substr(0, io.value));
            if (!decrypted.ok()) return decrypted.err;
            plain = std::move(decrypted.value);
            plain.resize(b);
        }
        std::fill(plain.begin() + static_cast<std::ptrdiff_t>(keep % b), plain.end(), '\0');
        const std::string encrypted = cipher->Encrypt(plain);
        if (encrypted.size() != b) return fail(errEncrypt);
        if (Error err = writeAllAt(fd, encrypted, blockAt)) return err;
        cutAt += blockSize;
    }
    if (Error err = truncateTo(fd, cutAt)) return err;
    if (cutAt != *length) {
        if (Error err = truncateTo(fd, *length)) return err;
    }
    return writeSize(fd, size);
}

Result<std::string> EncryptFile::Read(int fd, uint64_t offset, uint64_t length) const {
    if (Error err = usable()) return {"", err};
    if (length > std::numeric_limits<uint64_t>::max() - offset) return {"", fail(errRange)};
    const uint64_t stored = readHeader(fd).value_or(0);
    length = offset >= stored ? 0 : std::min(length, stored - offset);

    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t first = offset / b;
    const uint64_t last = (offset + length) / b;
    const auto spanAt = blockPos(first);
    if (!spanAt || !blockPos(last + 1)) return {"", fail(errRange)};

    std::string raw((last - first + 1) * b, '\0');
    const Result<size_t> io = readAt(fd, raw.data(), raw.size(), *spanAt);
    if (io.err) return {"", osError("read", "", io.err)};
    if (io.value == 0) return {"", EndOfFile()};
    // Bytes beyond the end of the file stay zero and read as zero plaintext.
    auto plain = decryptBlocks(raw);
    if (!plain.ok()) return plain;
    return {plain.value.substr(offset % b, length), {}};
}

Error EncryptFile::Write(int fd, uint64_t offset, std::string_view data) const {
    if (Error err = usable()) return err;
    if (data.size() > std::numeric_limits<uint64_t>::max() - offset) return fail(errRange);
    const uint64_t end = offset + data.size();
    const uint64_t stored = readHeader(fd).value_or(0);

    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t first = offset / b;
    const uint64_t last = end / b;
    const auto spanAt = blockPos(first);
    if (!spanAt || !blockPos(last + 1)) return fail(errRange);

    const uint64_t span = (last - first + 1) * b;
    std::string work(span, '\0');
    {
        std::string raw(span, '\0');
        const Result<size_t> io = readAt(fd, raw.data(), span, *spanAt);
        // A failed read would turn the neighbours of the written range into zeros.
        if (io.err) return osError("read", "", io.err);
        if (io.value > 0) {
            auto plain = decryptBlocks(std::string_view(raw).substr(0, io.value));
            if (!plain.ok()) return plain.err;
            plain.value.copy(work.data(), std::min<uint64_t>(plain.value.size(), span));
        }
    }
    data.copy(work.data() + offset % b, data.size());

    const std::string encrypted = cipher->Encrypt(work);
    if (encrypted.size() != span) return fail(errEncrypt);
    if (Error err = writeAllAt(fd, encrypted, *spanAt)) return err;
    if (stored < end) return writeSize(fd, end);
    return {};
}

Error EncryptFile::EncryptFileTo(const std::string& source, const std::string& destination) const {
    if (Error err = usable()) return err;
    if (IsEncryptedFile(source)) return {};

    const UniqueFd src = openRead(source);
    if (!src) return osError("open", source, errno);
    struct stat info {};
    if (::fstat(src.get(), &info) != 0) return osError("stat", source, errno);
    if (Error err = refuseSameFile(info, destination)) return err;

    TempSibling dst(destination);
    if (Error err = dst.create()) return err;
    if (!WriteHeader(dst.fd(), static_cast<uint64_t>(info.st_size))) return fail(errHeader);

    const auto b = static_cast<uint64_t>(blockSize);
    std::string buf(chunkSize, '\0');
    int64_t r = 0;
    int64_t w = headSize;
    for (;;) {
        const Result<size_t> io = readAt(src.get(), buf.data(), buf.size(), r);
        if (io.err) return osError("read", source, io.err);
        if (io.value == 0) break;
        const std::string encrypted = cipher->Encrypt(std::string_view(buf).substr(0, io.value));
        if (encrypted.size() != (io.value + b - 1) / b * b) return fail(errEncrypt);
        if (Error err = writeAllAt(dst.fd(), encrypted, w)) return err;
        r += static_cast<int64_t>(io.value);
        w += static_cast<int64_t>(encrypted.size());
    }
    return dst.commit();
}

Result<bool> EncryptFile::DecryptFile(const std::string& source, const std::string& destination) const {
    if (Error err = usable()) return {false, err};
    if (!IsEncryptedFile(source)) return {true, {}};

    const UniqueFd src = openRead(source);
    if (!src) return {false, osError("open", source, errno)};
    struct stat info {};
    if (::fstat(src.get(), &info) != 0) return {false, osError("stat", source, errno)};
    if (Error err = refuseSameFile(info, destination)) return {false, err};

    TempSibling dst(destination);
    if (Error err = dst.create()) return {false, err};
    const auto stored = readHeader(src.get());
    if (!stored) return {false, fail(errFormat)};

    for (uint64_t r = 0; r < *stored;) {
        auto plain = Read(src.get(), r, std::min(chunkSize, *stored - r));
        if (!plain.ok()) return {false, plain.err};
        if (plain.value.empty()) return {false, EndOfFile()};
        if (Error err = writeAllAt(dst.fd(), plain.value, static_cast<int64_t>(r))) return {false, err};
        r += plain.value.size();
    }
    if (Error err = dst.commit()) return {false, err};
    return {true, {}};
}

}  // namespace vesk
