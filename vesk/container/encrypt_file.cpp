#include "vesk/container/encrypt_file.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "vesk/base/fd.h"
#include "vesk/base/helpers.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"

namespace vesk {

// The turn of one stored file in this process, and what its writers know of it.
struct ContainerGate {
    std::mutex sync;  // writers and size changes take turns here
    std::atomic<bool> sizeKnown{false};
    std::atomic<uint64_t> size{0};  // the stored size, once known
    int64_t length = 0;             // the file's length; guarded by `sync`
};

namespace {

// Whole-file conversions move this much per read and write.
constexpr uint64_t conversionPiece = uint64_t{1} << 20;
// Workers kept for reuse, and the largest scratch buffer a kept worker holds on to.
constexpr size_t maxSpareWorkers = 64;
constexpr size_t maxKeptBuffer = size_t{16} << 20;
constexpr int64_t maxFilePos = std::numeric_limits<off_t>::max();

constexpr const char* errDecrypt = "Can't decrypts the read bytes";
constexpr const char* errShortWrite = "Can't write enough bytes";
constexpr const char* errHeader = "Can't write a header";
constexpr const char* errEncrypt = "Can't encrypt the bytes";
constexpr const char* errUnusable = "The cipher has no usable key";
constexpr const char* errRange = "Offset out of range";
constexpr const char* errSameFile = "The destination is the source file";

Error osError(std::string_view op, std::string_view path, const Error& cause) {
    if (path.empty()) return fail(fmt::sprintf("%s: %s", op, cause.text()));
    return fail(fmt::sprintf("%s %s: %s", op, path, cause.text()));
}

Error osError(std::string_view op, std::string_view path, int err) { return osError(op, path, io::SystemError(err)); }

Error damaged(std::string_view path) {
    return fail(fmt::sprintf("The encrypted file %s is damaged: it is shorter than its stored size", path));
}

using io::OpenRegular;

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

// Whether a block on disk holds zero bytes only. Cipher text almost never
// starts with eight zero bytes, so one word decides nearly every block.
bool zeroBlock(const char* block, size_t b) {
    if (b >= 8) {
        uint64_t head;
        std::memcpy(&head, block, 8);
        if (head != 0) return false;
    }
    return allZero(std::string_view(block, b));
}

// Whether every block of `span` starts with a non-zero word, which rules out
// blocks of zero bytes only.
bool nonZeroHeads(const char* blocks, size_t span, size_t b) {
    if (b < 8) return false;
    bool allSet = true;
    for (size_t at = 0; at < span; at += b) {
        uint64_t head;
        std::memcpy(&head, blocks + at, 8);
        allSet &= head != 0;
    }
    return allSet;
}

// The status of the regular file open on `fd`, as OpenRegular refuses others.
Error regularFile(int fd, std::string_view named, struct stat& info) {
    if (::fstat(fd, &info) != 0) return fail(fmt::sprintf("stat %s: %s", named, io::ErrnoText(errno)));
    if (!S_ISREG(info.st_mode)) return fail(fmt::sprintf("%s is not a regular file", named));
    return {};
}

// Writes and size changes of one stored file take turns through its gate,
// whichever container object or descriptor they come through. A gate lives
// while a call or a ContainerFile holds it.
class ContainerGates {
public:
    using Key = std::pair<dev_t, ino_t>;

    std::shared_ptr<ContainerGate> forFile(const Key& key) {
        std::lock_guard lock(sync_);
        std::weak_ptr<ContainerGate>& slot = gates_[key];
        if (std::shared_ptr<ContainerGate> gate = slot.lock()) return gate;
        std::shared_ptr<ContainerGate> gate(new ContainerGate, [this, key](ContainerGate* g) {
            drop(key);
            delete g;
        });
        slot = gate;
        return gate;
    }

private:
    void drop(const Key& key) {
        std::lock_guard lock(sync_);
        auto it = gates_.find(key);
        if (it != gates_.end() && it->second.expired()) gates_.erase(it);
    }

    std::mutex sync_;  // guards `gates_`
    std::map<Key, std::weak_ptr<ContainerGate>> gates_;
};

// Process-wide, and never destroyed: tasks may still write while the process ends.
ContainerGates& fileGates() {
    static ContainerGates* gates = new ContainerGates;
    return *gates;
}

Result<std::shared_ptr<ContainerGate>> gateOf(int fd, int64_t& length) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {nullptr, osError("stat", "", errno)};
    length = info.st_size;
    return {fileGates().forFile({info.st_dev, info.st_ino}), {}};
}

// The turn of one call on the file behind `fd`; the gate learns the file's
// length at the start of the turn.
class FileTurn {
public:
    Error take(int fd) {
        int64_t length = 0;
        auto [gate, err] = gateOf(fd, length);
        if (err) return err;
        gate_ = std::move(gate);
        lock_ = std::unique_lock(gate_->sync);
        gate_->length = length;
        return {};
    }
    ContainerGate& gate() const { return *gate_; }

private:
    std::shared_ptr<ContainerGate> gate_;
    std::unique_lock<std::mutex> lock_;
};

// A large read is read and deciphered piece by piece, so that the stored
// bytes are still in the processor's cache when they are deciphered.
constexpr size_t readPiece = size_t{64} << 10;
// A span of this many pieces or more is offered to the helpers.
constexpr size_t sharedPieces = 4;

// The pieces of one read, taken one at a time by its caller and by the
// helpers (vesk/base/helpers.h), each in the output as soon as whoever took
// it has worked it. A piece counts as let go of only once its taker holds
// nothing of the read's owner any more, so the owner may end as soon as every
// piece is let go of. No lock is taken while pieces go well: on a busy
// machine a helper put aside while it held one would hold up the caller for a
// whole time slice.
class SharedPieces {
public:
    explicit SharedPieces(size_t pieces)
        : pieces_(static_cast<uint32_t>(pieces)), done_(std::make_unique<std::atomic<bool>[]>(pieces)) {}

    // The next piece nobody has taken yet, if any.
    std::optional<size_t> take() {
        const uint32_t i = next_.fetch_add(1);
        return i < pieces_ ? std::optional<size_t>(i) : std::nullopt;
    }

    bool open() const { return next_.load() < pieces_; }

    // Piece `i` is in the output, or failed with `err`.
    void done(size_t i, Error err) {
        if (err) {
            std::lock_guard lock(failSync_);
            if (!first_) first_ = std::move(err);
            failed_.store(true);
        }
        done_[i].store(true, std::memory_order_release);
        changes_.fetch_add(1, std::memory_order_release);
        changes_.notify_all();
    }

    // The first piece from `from` on that is not done yet (the count when all
    // are), waiting for piece `from` itself when `wait`; `err` the first
    // failure so far.
    size_t doneFrom(size_t from, bool wait, Error& err) {
        HelperWait waiting;
        for (;;) {
            const uint32_t seen = changes_.load(std::memory_order_acquire);
            while (from < pieces_ && done_[from].load(std::memory_order_acquire)) ++from;
            if (failed_.load()) {
                std::lock_guard lock(failSync_);
                err = first_;
                return from;
            }
            if (!wait || from == pieces_) return from;
            waiting.start();
            changes_.wait(seen, std::memory_order_acquire);
        }
    }

    // `n` pieces let go of.
    void release(size_t n) {
        if (released_.fetch_add(static_cast<uint32_t>(n)) + n == pieces_) released_.notify_all();
    }

    // No piece is taken from now on: those nobody took are let go of.
    void close() {
        const uint32_t was = next_.exchange(pieces_);
        if (was < pieces_) release(pieces_ - was);
    }

    // Waits until every piece has been let go of.
    void waitReleased() {
        HelperWait waiting;
        for (uint32_t seen; (seen = released_.load()) != pieces_;) {
            waiting.start();
            released_.wait(seen);
        }
    }

private:
    const uint32_t pieces_;
    std::atomic<uint32_t> next_{0};
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::atomic<uint32_t> changes_{0};   // counts pieces done, for waiting
    std::atomic<uint32_t> released_{0};
    std::atomic<bool> failed_{false};
    std::mutex failSync_;  // guards `first_`
    Error first_;
};

}  // namespace

// What one call works with: the cipher keyed once and buffers kept between calls.
struct EncryptFile::Workspace {
    std::unique_ptr<BlockWorker> cipher;
    std::unique_ptr<char[]> buffer;
    size_t capacity = 0;
    std::string edge;                // one block of plaintext
    std::vector<size_t> zeroBlocks;  // blocks of a span that held zero bytes only

    char* reserve(size_t n) {
        if (n > capacity) {
            buffer = std::make_unique_for_overwrite<char[]>(n);
            capacity = n;
        }
        return buffer.get();
    }
};

class EncryptFile::Lease {
public:
    explicit Lease(const EncryptFile& owner) : owner_(owner), ws_(owner.takeWorkspace()) {}
    ~Lease() { owner_.giveBack(std::move(ws_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Workspace* get() const { return ws_.get(); }
    Workspace* operator->() const { return ws_.get(); }

private:
    const EncryptFile& owner_;
    std::unique_ptr<Workspace> ws_;
};

std::unique_ptr<EncryptFile::Workspace> EncryptFile::takeWorkspace() const {
    {
        std::lock_guard lock(spareSync);
        if (!spare.empty()) {
            std::unique_ptr<Workspace> ws = std::move(spare.back());
            spare.pop_back();
            return ws;
        }
    }
    auto ws = std::make_unique<Workspace>();
    ws->cipher = cipher ? cipher->NewWorker() : nullptr;
    if (!ws->cipher) return nullptr;
    ws->edge.assign(static_cast<size_t>(blockSize), '\0');
    return ws;
}

void EncryptFile::giveBack(std::unique_ptr<Workspace> ws) const {
    if (!ws) return;
    if (ws->capacity > maxKeptBuffer) {
        ws->buffer.reset();
        ws->capacity = 0;
    }
    std::lock_guard lock(spareSync);
    if (spare.size() < maxSpareWorkers) spare.push_back(std::move(ws));
}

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

EncryptFile::~EncryptFile() = default;

std::shared_ptr<EncryptFile> CreateEncryptFile(std::unique_ptr<Cipher> cipher, std::string headSignature) {
    return std::make_shared<EncryptFile>(std::move(cipher), std::move(headSignature));
}

Error EncryptFile::usable() const { return blockSize > 0 ? Error{} : fail(errUnusable); }

std::optional<int64_t> EncryptFile::blockPos(uint64_t block) const {
    if (block > static_cast<uint64_t>((maxFilePos - headSize) / blockSize)) return std::nullopt;
    return headSize + blockSize * static_cast<int64_t>(block);
}

// `len` bytes of stored whole blocks from `in` deciphered into `out`; blocks
// of zero bytes only stay zeros.
Error EncryptFile::decryptInto(Workspace& ws, const char* in, char* out, size_t len) const {
    // A block never written stands for zeros. Such blocks are rare, so one
    // pass without branches, while the blocks are fresh in this task's
    // cache, finds out whether the range may hold any.
    const auto b = static_cast<size_t>(blockSize);
    const bool mayHoldZeroBlocks = !nonZeroHeads(in, len, b);
    if (!ws.cipher->Decrypt(in, out, len)) return fail(errDecrypt);
    if (mayHoldZeroBlocks) {
        for (size_t at = 0; at < len; at += b) {
            if (zeroBlock(in + at, b)) std::memset(out + at, 0, b);
        }
    }
    return {};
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

// Decrypts whole blocks in place; blocks that held zero bytes only stay zero.
Error EncryptFile::decryptInPlace(Workspace& ws, char* blocks, size_t len) const {
    const auto b = static_cast<size_t>(blockSize);
    ws.zeroBlocks.clear();
    for (size_t at = 0; at < len; at += b) {
        if (zeroBlock(blocks + at, b)) ws.zeroBlocks.push_back(at);
    }
    if (!ws.cipher->Decrypt(blocks, blocks, len)) return fail(errDecrypt);
    for (size_t at : ws.zeroBlocks) std::memset(blocks + at, 0, b);
    return {};
}

std::optional<uint64_t> EncryptFile::readHeader(int fd) const {
    char head[64];
    std::string buf;
    char* at = head;
    const auto h = static_cast<uint64_t>(headSize);
    if (h > sizeof head) {
        buf.resize(h);
        at = buf.data();
    }
    const Result<size_t> io = readAt(fd, at, h, 0);
    if (io.err || io.value != h || std::string_view(at, sig.size()) != sig) return std::nullopt;
    return BytesToInt64(std::string_view(at + sig.size(), 8));
}

Error EncryptFile::writeSize(int fd, uint64_t size) const { return writeAllAt(fd, Int64ToBytes(size), lenSig); }

Error EncryptFile::writeHeaderUnlocked(int fd, uint64_t size) const {
    if (Error err = writeAllAt(fd, sig, 0)) return err;
    return writeSize(fd, size);
}

bool EncryptFile::WriteHeader(int fd, uint64_t size) const {
    FileTurn turn;
    if (turn.take(fd)) return false;
    if (Error err = writeAllAt(fd, sig, 0)) return false;
    turn.gate().length = std::max<int64_t>(turn.gate().length, lenSig);
    return !storeSize(fd, turn.gate(), size);
}

bool EncryptFile::UpdateSize(int fd, uint64_t size) const {
    FileTurn turn;
    if (turn.take(fd)) return false;
    return !storeSize(fd, turn.gate(), size);
}

// The stored size as the gate knows it, read from the header the first time;
// the caller holds the gate's turn.
uint64_t EncryptFile::knownSize(int fd, ContainerGate& gate) const {
    if (!gate.sizeKnown) {
        gate.size = readHeader(fd).value_or(0);
        gate.sizeKnown = true;
    }
    return gate.size;
}

Error EncryptFile::storeSize(int fd, ContainerGate& gate, uint64_t size) const {
    Error err = writeSize(fd, size);
    gate.size = size;
    gate.sizeKnown = !err;  // after a failed write the header says what it says
    if (!err) gate.length = std::max<int64_t>(gate.length, headSize);
    return err;
}

uint64_t EncryptFile::GetFileSize(const std::string& path) const {
    struct stat info {};
    auto [fd, err] = OpenRegular(path, info);
    if (err) return 0;
    return readHeader(fd.get()).value_or(0);
}

bool EncryptFile::IsEncryptedFile(const std::string& path) const {
    struct stat info {};
    auto [fd, err] = OpenRegular(path, info);
    return !err && readHeader(fd.get()).has_value();
}

Error EncryptFile::TruncateSize(int fd, uint64_t size) const {
    if (Error err = usable()) return err;
    FileTurn turn;
    if (Error err = turn.take(fd)) return err;
    return truncateTurn(fd, turn.gate(), size);
}

Error EncryptFile::truncateTurn(int fd, ContainerGate& gate, uint64_t size) const {
    const auto b = static_cast<uint64_t>(blockSize);
    const auto length = blockPos(size / b + 1);
    if (!length) return fail(errRange);

    // Plaintext bytes from the lower of the old and new size on are cleared,
    // so that a size that grows again later reads zeros there, not old data.
    const uint64_t keep = std::min(knownSize(fd, gate), size);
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
    gate.length = cutAt;
    if (cutAt != *length) {
        if (Error err = truncateTo(fd, *length)) return err;
        gate.length = *length;
    }
    return storeSize(fd, gate, size);
}

// A range being read: the stored blocks [first, last] and where the
// plaintext goes.
struct EncryptFile::ReadSpan {
    int fd;
    int64_t spanAt;      // file position of block `first`
    size_t span;         // bytes of blocks from `first` to `last`
    size_t piece;        // bytes read and deciphered at a time
    uint64_t first;      // first block
    uint64_t offset;     // first plaintext byte wanted
    uint64_t end;        // one past the last one
    uint64_t wholeFirst; // the blocks [wholeFirst, wholeStop) are wanted whole
    uint64_t wholeStop;
    char* out;
};

// One read's pieces worked front to back by its caller while the read
// helpers take pieces further on; the plaintext is there up to the first
// piece not done yet. Ending it waits for the pieces helpers have begun.
class EncryptFile::PieceRun final : public ArrivingBytes {
public:
    PieceRun(const EncryptFile& owner, Workspace& ws, const ReadSpan& r, size_t length, size_t pieces,
             size_t helpers)
        : owner_(owner), ws_(ws), r_(r), length_(length), shared_(std::make_shared<SharedPieces>(pieces)) {
        auto job = std::make_shared<std::function<void()>>([&owner, shared = shared_, r] {
            if (!shared->open()) return;
            size_t taken = 0;
            {
                std::optional<Lease> leased;
                for (std::optional<size_t> i; (i = shared->take()); ++taken) {
                    if (!leased) leased.emplace(owner);
                    shared->done(*i, leased->get() ? owner.readPieceOf(*leased->get(), r, *i, false)
                                                   : fail(errUnusable));
                }
            }
            shared->release(taken);
        });
        Helpers::get().offer(job, helpers);
    }

    ~PieceRun() override {
        shared_->close();
        shared_->waitReleased();
    }

    PieceRun(const PieceRun&) = delete;
    PieceRun& operator=(const PieceRun&) = delete;

    Result<size_t> advance() override {
        Error err;
        if (const std::optional<size_t> i = shared_->take()) {
            shared_->done(*i, owner_.readPieceOf(ws_, r_, *i, false));
            shared_->release(1);
            ready_ = shared_->doneFrom(ready_, false, err);
        } else {
            ready_ = shared_->doneFrom(ready_, true, err);
        }
        if (err) return {0, err};
        // Pieces [0, ready_) cover the span's first bytes; the output starts
        // at `offset`, inside the first block.
        const uint64_t b = static_cast<uint64_t>(owner_.blockSize);
        const uint64_t covered = r_.first * b + std::min<uint64_t>(ready_ * r_.piece, r_.span);
        return {static_cast<size_t>(std::min<uint64_t>(length_, covered > r_.offset ? covered - r_.offset : 0)), {}};
    }

private:
    const EncryptFile& owner_;
    Workspace& ws_;
    const ReadSpan r_;
    const size_t length_;
    std::shared_ptr<SharedPieces> shared_;
    size_t ready_ = 0;  // pieces done in a row from the first
};

// Plaintext bytes [offset, offset + length) into `out`, `length` already cut
// to the stored size. Reads the blocks that hold them, plus the block at
// `offset` when `length` is 0 (no block there: the end of the file), a piece
// at a time. The pieces of a large range are shared with the read helpers:
// then what is returned makes the rest (the first piece is done), else all
// is done.
Result<std::unique_ptr<ArrivingBytes>> EncryptFile::beginRead(Workspace& ws, int fd, uint64_t offset, char* out,
                                                              size_t length) const {
    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t end = offset + length;
    const uint64_t first = offset / b;
    const uint64_t last = length == 0 ? first : (end - 1) / b;
    const auto spanAt = blockPos(first);
    if (!spanAt || !blockPos(last + 1)) return {nullptr, fail(errRange)};

    const size_t span = (last - first + 1) * b;
    const size_t piece = std::min<size_t>(span, std::max<size_t>(readPiece / b, 1) * b);
    const ReadSpan r{fd, *spanAt, span, piece, first, offset, end, (offset + b - 1) / b, end / b, out};
    const size_t pieces = (span + piece - 1) / piece;
    const size_t helpers = std::min(Helpers::get().count(), pieces - 1);
    if (length == 0 || pieces < sharedPieces || helpers == 0) {
        for (size_t i = 0; i < pieces; ++i) {
            if (Error err = readPieceOf(ws, r, i, length == 0)) return {nullptr, err};
        }
        return {nullptr, {}};
    }
    auto run = std::make_unique<PieceRun>(*this, ws, r, length, pieces, helpers);
    // A failure at the start is the caller's to answer, as a whole read's.
    if (const Result<size_t> there = run->advance(); there.err) return {nullptr, there.err};
    return {std::move(run), {}};
}

Error EncryptFile::readBlocks(Workspace& ws, int fd, uint64_t offset, char* out, size_t length) const {
    const Result<std::unique_ptr<ArrivingBytes>> begun = beginRead(ws, fd, offset, out, length);
    if (begun.err || !begun.value) return begun.err;
    return begun.value->arriveAll(length);
}

// Piece `i` of the range: its stored bytes read into the workspace's buffer,
// its whole blocks deciphered straight into the output and its partial
// blocks at either edge through the worker's block buffer. `probe`: only
// whether a block is there (the end of the file when not).
Error EncryptFile::readPieceOf(Workspace& ws, const ReadSpan& r, size_t i, bool probe) const {
    const auto b = static_cast<uint64_t>(blockSize);
    const size_t at = i * r.piece;
    const size_t n = std::min(r.piece, r.span - at);
    char* raw = ws.reserve(r.piece);
    const Result<size_t> io = readAt(r.fd, raw, n, r.spanAt + static_cast<int64_t>(at));
    if (io.err) return osError("read", "", io.err);
    if (at == 0 && io.value == 0) return EndOfFile();
    if (probe) return {};
    // Bytes beyond the end of the file read as zero plaintext.
    std::memset(raw + io.value, 0, n - io.value);
    const size_t wholeAt = (r.wholeFirst - r.first) * b;
    const size_t wholeEnd = std::max(wholeAt, static_cast<size_t>((r.wholeStop - r.first) * b));
    const size_t from = std::max(at, wholeAt);
    const size_t to = std::min(at + n, wholeEnd);
    if (from < to) {
        if (Error err = decryptInto(ws, raw + (from - at), r.out + (r.first * b + from - r.offset), to - from)) {
            return err;
        }
    }
    // The partial blocks at either edge that lie in this piece.
    for (const size_t edgeAt : {size_t{0}, r.span - b}) {
        const uint64_t block = r.first + edgeAt / b;
        if (edgeAt < at || edgeAt >= at + n || (block >= r.wholeFirst && block < r.wholeStop)) continue;
        const char* rawBlock = raw + (edgeAt - at);
        const uint64_t blockStart = block * b;
        const uint64_t blockFrom = std::max(blockStart, r.offset);
        const uint64_t blockTo = std::min(blockStart + b, r.end);
        char* plain = ws.edge.data();
        if (zeroBlock(rawBlock, b)) {
            std::memset(plain, 0, b);
        } else if (!ws.cipher->Decrypt(rawBlock, plain, b)) {
            return fail(errDecrypt);
        }
        std::memcpy(r.out + (blockFrom - r.offset), plain + (blockFrom - blockStart), blockTo - blockFrom);
        if (r.span == b) break;  // one block: its only edge
    }
    return {};
}

void EncryptFile::ShareLargeReads(bool on) { Helpers::get().enabled = on; }

// The buffer a read returns is sized by what the file really holds as well
// as by the stored size: missing blocks read as zeros, but no further than
// `missingReadLimit` past the last block present, so a header that claims far
// more than the file holds (damaged or forged) cannot make a huge allocation.
constexpr uint64_t missingReadLimit = 1 << 20;

static uint64_t readLength(int fd, int64_t headSize, uint64_t stored, uint64_t offset, uint64_t length) {
    struct stat info {};
    const uint64_t physical =
        ::fstat(fd, &info) != 0 || info.st_size <= headSize ? 0 : static_cast<uint64_t>(info.st_size - headSize);
    const uint64_t end = std::min(stored, physical + missingReadLimit);
    return offset >= end ? 0 : std::min(length, end - offset);
}

Result<std::string> EncryptFile::Read(int fd, uint64_t offset, uint64_t length) const {
    if (Error err = usable()) return {"", err};
    if (length > std::numeric_limits<uint64_t>::max() - offset) return {"", fail(errRange)};
    const uint64_t stored = readHeader(fd).value_or(0);
    length = readLength(fd, headSize, stored, offset, length);
    Lease ws(*this);
    if (!ws.get()) return {"", fail(errUnusable)};
    std::string out(length, '\0');
    if (Error err = readBlocks(*ws.get(), fd, offset, out.data(), out.size())) return {"", err};
    return {std::move(out), {}};
}

Result<size_t> EncryptFile::ReadInto(int fd, uint64_t offset, char* out, size_t length) const {
    if (Error err = usable()) return {0, err};
    if (length > std::numeric_limits<uint64_t>::max() - offset) return {0, fail(errRange)};
    const uint64_t stored = readHeader(fd).value_or(0);
    const size_t n = offset >= stored ? 0 : static_cast<size_t>(std::min<uint64_t>(length, stored - offset));
    Lease ws(*this);
    if (!ws.get()) return {0, fail(errUnusable)};
    if (Error err = readBlocks(*ws.get(), fd, offset, out, n)) return {0, err};
    return {n, {}};
}

Error EncryptFile::Write(int fd, uint64_t offset, std::string_view data) const {
    return WriteSealed(fd, offset, data, 0);
}

namespace {

// The data's bytes that lie in whole blocks of a write at `offset`, among its
// first `upTo`: [from, to) counted in the data, empty when from >= to.
std::pair<size_t, size_t> wholeBlocksOf(uint64_t offset, size_t upTo, uint64_t b) {
    const uint64_t from = (offset + b - 1) / b * b;
    const uint64_t to = (offset + upTo) / b * b;
    if (to <= from) return {0, 0};
    return {static_cast<size_t>(from - offset), static_cast<size_t>(to - offset)};
}

}  // namespace

Result<size_t> EncryptFile::SealArrived(uint64_t offset, std::span<char> data, size_t arrived, size_t sealed) const {
    if (Error err = usable()) return {sealed, err};
    const auto [whole, upTo] = wholeBlocksOf(offset, std::min(arrived, data.size()), static_cast<uint64_t>(blockSize));
    const size_t from = std::max(whole, sealed);
    if (upTo <= from) return {sealed, {}};
    Lease ws(*this);
    if (!ws.get()) return {sealed, fail(errUnusable)};
    if (!ws->cipher->Encrypt(data.data() + from, data.data() + from, upTo - from)) return {sealed, fail(errEncrypt)};
    return {upTo, {}};
}

Error EncryptFile::Unseal(uint64_t offset, std::span<char> data, size_t sealed) const {
    if (Error err = usable()) return err;
    const auto [whole, upTo] = wholeBlocksOf(offset, std::min(sealed, data.size()), static_cast<uint64_t>(blockSize));
    if (upTo <= whole) return {};
    Lease ws(*this);
    if (!ws.get()) return fail(errUnusable);
    if (!ws->cipher->Decrypt(data.data() + whole, data.data() + whole, upTo - whole)) return fail(errDecrypt);
    return {};
}

Error EncryptFile::WriteSealed(int fd, uint64_t offset, std::string_view data, size_t sealed) const {
    if (Error err = usable()) return err;
    if (data.size() > std::numeric_limits<uint64_t>::max() - offset) return fail(errRange);
    const uint64_t end = offset + data.size();
    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t first = offset / b;
    const auto spanAt = blockPos(first);
    if (!spanAt || !blockPos(end / b + 1)) return fail(errRange);

    FileTurn turn;
    if (Error err = turn.take(fd)) return err;
    Lease ws(*this);
    if (!ws.get()) return fail(errUnusable);
    return writeTurn(*ws.get(), fd, turn.gate(), offset, data, sealed);
}

Error EncryptFile::writeTurn(Workspace& ws, int fd, ContainerGate& gate, uint64_t offset, std::string_view data,
                             size_t sealed) const {
    const uint64_t end = offset + data.size();
    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t first = offset / b;
    const auto spanAt = blockPos(first);
    if (!spanAt || !blockPos(end / b + 1)) return fail(errRange);
    const uint64_t stored = knownSize(fd, gate);

    // Blocks [first, stop) take the new bytes; the block at `end` too when it
    // is partly written. A write that ends on a block boundary at or beyond the
    // stored size leaves one spare block after its end, as the layout keeps it.
    const uint64_t stop = end / b + (end % b != 0 ? 1 : 0);
    uint64_t writeStop = stop;
    if (end % b == 0 && end >= stored && gate.length < *blockPos(end / b + 1)) writeStop = end / b + 1;
    if (writeStop <= first) return stored < end ? storeSize(fd, gate, end) : Error{};

    const size_t span = (writeStop - first) * b;
    char* outBuf = ws.reserve(span);

    // One block that the write covers only in part (or not at all: the spare
    // block): its stored bytes, zeros from the stored size on, then the new bytes.
    auto partial = [&](uint64_t block) -> Error {
        char* plain = ws.edge.data();
        const uint64_t blockStart = block * b;
        std::memset(plain, 0, b);
        if (blockStart < stored) {
            const Result<size_t> io = readAt(fd, plain, b, *blockPos(block));
            // A failed read would turn the neighbours of the written range into zeros.
            if (io.err) return osError("read", "", io.err);
            if (io.value > 0) {
                if (Error err = decryptInPlace(ws, plain, b)) return err;
            }
            if (stored - blockStart < b) std::memset(plain + (stored - blockStart), 0, b - (stored - blockStart));
        }
        const uint64_t from = std::max(blockStart, offset);
        const uint64_t to = std::min(blockStart + b, end);
        if (from < to) std::memcpy(plain + (from - blockStart), data.data() + (from - offset), to - from);
        if (!ws.cipher->Encrypt(plain, outBuf + (block - first) * b, b)) return fail(errEncrypt);
        return {};
    };

    // Whole blocks go straight from the data into the output, but for those
    // enciphered as they arrived, which are written from the data itself.
    const uint64_t wholeFirst = (offset + b - 1) / b;
    const uint64_t wholeStop = end / b;
    const auto [sealedFrom, sealedTo] = wholeBlocksOf(offset, std::min(sealed, data.size()), b);
    const uint64_t sealedStop = sealedTo > sealedFrom ? (offset + sealedTo) / b : wholeFirst;
    if (sealedStop < wholeStop) {
        if (!ws.cipher->Encrypt(data.data() + (sealedStop * b - offset), outBuf + (sealedStop - first) * b,
                                 (wholeStop - sealedStop) * b)) {
            return fail(errEncrypt);
        }
    }
    for (uint64_t block = first; block < writeStop; ++block) {
        if (block >= wholeFirst && block < wholeStop) {
            block = wholeStop - 1;
            continue;
        }
        if (Error err = partial(block)) return err;
    }

    if (sealedStop > wholeFirst) {
        const size_t head = (wholeFirst - first) * b;
        const size_t tail = (sealedStop - first) * b;
        if (head > 0) {
            if (Error err = writeAllAt(fd, std::string_view(outBuf, head), *spanAt)) return err;
        }
        if (Error err = writeAllAt(fd, data.substr(sealedFrom, sealedTo - sealedFrom), *spanAt + head)) return err;
        if (tail < span) {
            if (Error err = writeAllAt(fd, std::string_view(outBuf + tail, span - tail), *spanAt + tail)) return err;
        }
    } else if (Error err = writeAllAt(fd, std::string_view(outBuf, span), *spanAt)) {
        return err;
    }
    gate.length = std::max<int64_t>(gate.length, *spanAt + static_cast<int64_t>(span));
    if (stored < end) return storeSize(fd, gate, end);
    return {};
}

// The output of a conversion: a temporary sibling of the destination, renamed
// over it by commit() and removed when the conversion does not get so far.
// The destination is named by its path, or is the entry `name` of a folder
// held open, which is never looked up by path.
class EncryptFile::TempSibling {
public:
    explicit TempSibling(std::string destination) : destination_(std::move(destination)) {}
    TempSibling(int folder, std::string name) : folder_(folder), destination_(std::move(name)) {}

    // A conversion refuses to write onto its own source, whatever name leads there.
    Error refuseSource(const struct stat& source) const {
        struct stat dst {};
        if (destination(dst) == 0 && dst.st_dev == source.st_dev && dst.st_ino == source.st_ino) {
            return fail(errSameFile);
        }
        return {};
    }

    Error create() {
        const int err = folder_ < 0 ? named_.create(destination_, 0666) : held_.create(folder_, destination_, 0666);
        if (err) return osError("open", destination_, err);
        // A replaced destination keeps its permission bits, as if it had been rewritten in place.
        struct stat old {};
        if (destination(old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd(), old.st_mode & 07777);
        return {};
    }

    int fd() const { return folder_ < 0 ? named_.fd() : held_.fd(); }

    Error commit() {
        if (folder_ >= 0) {
            if (const int err = held_.commit(true)) return osError("rename", destination_, err);
            return {};
        }
        const std::string path = named_.path();
        if (const int err = named_.commit(true)) return osError("rename", path, err);
        return {};
    }

private:
    // The destination's status: by its path, links followed; in the folder
    // held, the entry itself (a link there is replaced by the commit).
    int destination(struct stat& st) const {
        if (folder_ < 0) return ::stat(destination_.c_str(), &st);
        return ::fstatat(folder_, destination_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }

    int folder_ = -1;
    std::string destination_;
    files::TemporarySibling named_;
    files::TemporaryEntry held_;
};

Error EncryptFile::EncryptFileTo(const std::string& source, const std::string& destination) const {
    if (Error err = usable()) return err;
    struct stat info {};
    auto [src, openErr] = OpenRegular(source, info);
    if (openErr) return openErr;
    TempSibling dst(destination);
    return encryptFileTo(src.get(), source, dst);
}

Error EncryptFile::EncryptFileTo(int source, const std::string& named, int folder, const std::string& name) const {
    if (Error err = usable()) return err;
    TempSibling dst(folder, name);
    return encryptFileTo(source, named, dst);
}

Error EncryptFile::encryptFileTo(int source, const std::string& named, TempSibling& dst) const {
    struct stat info {};
    if (Error err = regularFile(source, named, info)) return err;
    if (readHeader(source)) return {};
    if (Error err = dst.refuseSource(info)) return err;
    if (Error err = dst.create()) return err;
    if (Error err = encryptInto(source, static_cast<uint64_t>(info.st_size), dst.fd(), named)) return err;
    return dst.commit();
}

Error EncryptFile::EncryptInto(int source, int destination) const {
    if (Error err = usable()) return err;
    struct stat info {};
    if (::fstat(source, &info) != 0) return osError("stat", "the upload", errno);
    return encryptInto(source, static_cast<uint64_t>(info.st_size), destination, "the upload");
}

Error EncryptFile::encryptInto(int source, uint64_t size, int destination, const std::string& named) const {
    if (writeHeaderUnlocked(destination, size)) return fail(errHeader);

    Lease ws(*this);
    if (!ws.get()) return fail(errUnusable);
    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t piece = std::max<uint64_t>(conversionPiece / b, 1) * b;
    char* buf = ws->reserve(piece);
    int64_t r = 0;
    int64_t w = headSize;
    for (;;) {
        const Result<size_t> io = readAt(source, buf, piece, r);
        if (io.err) return osError("read", named, io.err);
        if (io.value == 0) break;
        const uint64_t padded = (io.value + b - 1) / b * b;
        std::memset(buf + io.value, 0, padded - io.value);
        if (!ws->cipher->Encrypt(buf, buf, padded)) return fail(errEncrypt);
        if (Error err = writeAllAt(destination, std::string_view(buf, padded), w)) return err;
        r += static_cast<int64_t>(io.value);
        w += static_cast<int64_t>(padded);
        if (io.value < piece) break;
    }
    return {};
}

Result<bool> EncryptFile::DecryptFile(const std::string& source, const std::string& destination) const {
    if (Error err = usable()) return {false, err};
    struct stat info {};
    auto [src, openErr] = OpenRegular(source, info);
    if (openErr) return {false, openErr};
    TempSibling dst(destination);
    return decryptFile(src.get(), source, dst);
}

Result<bool> EncryptFile::DecryptFile(int source, const std::string& named, int folder,
                                      const std::string& name) const {
    if (Error err = usable()) return {false, err};
    TempSibling dst(folder, name);
    return decryptFile(source, named, dst);
}

Result<bool> EncryptFile::decryptFile(int src, const std::string& source, TempSibling& dst) const {
    struct stat info {};
    if (Error err = regularFile(src, source, info)) return {false, err};
    const auto stored = readHeader(src);
    if (!stored) return {true, {}};
    if (Error err = dst.refuseSource(info)) return {false, err};
    if (Error err = wholeContainer(info.st_size, *stored, source)) return {false, err};

    if (Error err = dst.create()) return {false, err};
    if (Error err = decryptInto(src, *stored, dst.fd(), source)) return {false, err};
    if (Error err = dst.commit()) return {false, err};
    return {true, {}};
}

Result<bool> EncryptFile::DecryptInto(int source, int destination, const std::string& named) const {
    if (Error err = usable()) return {false, err};
    struct stat info {};
    if (::fstat(source, &info) != 0) return {false, osError("stat", named, errno)};
    const auto stored = readHeader(source);
    if (!stored) return {true, {}};
    if (Error err = wholeContainer(info.st_size, *stored, named)) return {false, err};
    if (Error err = decryptInto(source, *stored, destination, named)) return {false, err};
    return {true, {}};
}

// Every block the stored size needs must be there: missing blocks would
// otherwise come out as zeros in a copy that looks whole.
Error EncryptFile::wholeContainer(int64_t length, uint64_t stored, const std::string& named) const {
    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t blocks = stored / b + (stored % b != 0 ? 1 : 0);
    const auto needed = blockPos(blocks);
    if (!needed || length < *needed) return damaged(named);
    return {};
}

Error EncryptFile::decryptInto(int source, uint64_t stored, int destination, const std::string& named) const {
    Lease ws(*this);
    if (!ws.get()) return fail(errUnusable);
    const auto b = static_cast<uint64_t>(blockSize);
    const uint64_t piece = std::max<uint64_t>(conversionPiece / b, 1) * b;
    char* buf = ws->reserve(piece);
    for (uint64_t r = 0; r < stored;) {
        const uint64_t n = std::min(piece, stored - r);
        const uint64_t padded = (n + b - 1) / b * b;
        const Result<size_t> io = readAt(source, buf, padded, headSize + static_cast<int64_t>(r));
        if (io.err) return osError("read", named, io.err);
        if (io.value < padded) return damaged(named);
        if (Error err = decryptInPlace(*ws.get(), buf, padded)) return err;
        if (Error err = writeAllAt(destination, std::string_view(buf, n), static_cast<int64_t>(r))) return err;
        r += n;
    }
    return {};
}

ContainerFile::ContainerFile(std::shared_ptr<const EncryptFile> container, int fd)
    : container_(std::move(container)), fd_(fd) {
    if (!container_) {
        err_ = fail(errUnusable);
        return;
    }
    if ((err_ = container_->usable())) return;
    int64_t length = 0;
    auto [gate, err] = gateOf(fd_, length);
    if ((err_ = err)) return;
    gate_ = std::move(gate);
    {
        std::lock_guard lock(gate_->sync);
        gate_->length = length;
    }
    ws_ = container_->takeWorkspace();
    if (!ws_) err_ = fail(errUnusable);
}

ContainerFile::~ContainerFile() {
    if (container_ && ws_) container_->giveBack(std::move(ws_));
}

uint64_t ContainerFile::Size() {
    if (err_) return 0;
    if (gate_->sizeKnown) return gate_->size;
    std::lock_guard lock(gate_->sync);
    return container_->knownSize(fd_, *gate_);
}

Result<size_t> ContainerFile::ReadInto(uint64_t offset, char* out, size_t length) {
    std::unique_ptr<ArrivingBytes> arriving;
    const Result<size_t> got = ReadArriving(offset, out, length, arriving);
    if (got.err || !arriving) return got;
    if (Error err = arriving->arriveAll(got.value)) return {0, err};
    return got;
}

Result<size_t> ContainerFile::ReadArriving(uint64_t offset, char* out, size_t length,
                                           std::unique_ptr<ArrivingBytes>& arriving) {
    arriving.reset();
    if (err_) return {0, err_};
    if (length > std::numeric_limits<uint64_t>::max() - offset) return {0, fail(errRange)};
    const uint64_t stored = Size();
    const size_t n = offset >= stored ? 0 : static_cast<size_t>(std::min<uint64_t>(length, stored - offset));
    Result<std::unique_ptr<ArrivingBytes>> begun = container_->beginRead(*ws_, fd_, offset, out, n);
    if (begun.err) return {0, begun.err};
    arriving = std::move(begun.value);
    return {n, {}};
}

Result<std::string> ContainerFile::Read(uint64_t offset, uint64_t length) {
    if (err_) return {"", err_};
    if (length > std::numeric_limits<uint64_t>::max() - offset) return {"", fail(errRange)};
    std::string out(readLength(fd_, container_->headSize, Size(), offset, length), '\0');
    if (Error err = container_->readBlocks(*ws_, fd_, offset, out.data(), out.size())) return {"", err};
    return {std::move(out), {}};
}

Error ContainerFile::Write(uint64_t offset, std::string_view data) { return WriteSealed(offset, data, 0); }

Error ContainerFile::WriteSealed(uint64_t offset, std::string_view data, size_t sealed) {
    if (err_) return err_;
    if (data.size() > std::numeric_limits<uint64_t>::max() - offset) return fail(errRange);
    std::lock_guard lock(gate_->sync);
    return container_->writeTurn(*ws_, fd_, *gate_, offset, data, sealed);
}

Error ContainerFile::TruncateSize(uint64_t size) {
    if (err_) return err_;
    std::lock_guard lock(gate_->sync);
    return container_->truncateTurn(fd_, *gate_, size);
}

}  // namespace vesk
