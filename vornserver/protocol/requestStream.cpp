#include "vornserver/protocol/requestStream.h"

#include <algorithm>
#include <cstring>

namespace vorn {

namespace {

// Small enough that the file takes a piece while the client sends the next
// and that little is left to write once the last byte is in, large enough
// that a piece costs few calls and the page cache gets large blocks.
constexpr size_t pieceSize = 128 * 1024;

}  // namespace

requestStream::requestStream(reader read, size_t dataSize, size_t tailSize, std::string early,
                             vesk::ScratchBuffer& pieces)
    : read_(std::move(read)), dataSize_(dataSize), tailSize_(tailSize), early_(std::move(early)), pieces_(pieces) {
    if (early_.size() > dataSize_) early_.resize(dataSize_);
}

vesk::Error requestStream::connectionFailed() {
    failed_ = true;
    return vesk::fail("the connection ended within the request");
}

vesk::Error requestStream::forEach(const std::function<vesk::Error(std::string_view, size_t)>& use, size_t& used,
                                   uint64_t position) {
    used = 0;
    if (dataDone_) return vesk::fail("the request's data was taken before");
    dataDone_ = true;
    vesk::Error first;
    char* buffer = pieces_.reserve(pieceSize);
    std::memcpy(buffer, early_.data(), early_.size());
    size_t at = 0;                 // the data offset of the piece in `buffer`
    size_t held = early_.size();  // its bytes so far
    for (;;) {
        // Pieces end where `position` + offset is a whole number of pieces:
        // the file then takes whole, aligned blocks of pages.
        size_t end = std::min<uint64_t>(dataSize_, at + pieceSize - (position + at) % pieceSize);
        end = std::max(end, at + held);
        if (at + held == end) {
            if (!first && held > 0) {
                first = use({buffer, held}, at);
                if (!first) used += held;
            }
            at += held;
            held = 0;
            if (at == dataSize_) break;
            continue;
        }
        const std::optional<size_t> n = read_({buffer + held, end - at - held});
        if (!n) return connectionFailed();
        held += *n;
        dataTaken_ += *n;
    }
    if (!readTail()) return connectionFailed();
    return first;
}

vesk::Result<std::span<char>> requestStream::collect(vesk::ScratchBuffer& into, const arrival& arrived) {
    if (dataDone_) return {{}, vesk::fail("the request's data was taken before")};
    dataDone_ = true;
    const std::span<char> data(into.reserve(dataSize_), dataSize_);
    std::memcpy(data.data(), early_.data(), early_.size());
    const size_t rest = dataSize_ - early_.size();
    vesk::Error first;
    const auto tell = [&] {
        if (arrived && !first) first = arrived(data, early_.size() + dataTaken_);
    };
    tell();
    while (dataTaken_ < rest) {
        const std::optional<size_t> n = read_(data.subspan(early_.size() + dataTaken_));
        if (!n) return {{}, connectionFailed()};
        dataTaken_ += *n;
        tell();
    }
    if (!readTail()) return {{}, connectionFailed()};
    if (first) return {{}, first};
    return {data, {}};
}

bool requestStream::finish() {
    if (failed_) return false;
    if (!dataDone_) {
        size_t used = 0;
        (void)forEach([](std::string_view, size_t) { return vesk::Error(); }, used);
    }
    return !failed_ && readTail();
}

bool requestStream::readTail() {
    if (tailDone_) return true;
    tail_.assign(tailSize_, '\0');
    for (size_t got = 0; got < tailSize_;) {
        const std::optional<size_t> n = read_({tail_.data() + got, tailSize_ - got});
        if (!n) {
            tail_.clear();
            return false;
        }
        got += *n;
    }
    tailDone_ = true;
    return true;
}

}  // namespace vorn
