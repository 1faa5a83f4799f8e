#include "vornserver/protocol/frameReader.h"

#include <algorithm>

namespace vorn {

namespace {

constexpr std::string_view probeHead = "GET ";
constexpr std::string_view probeText = "GET NAME";

// The payload buffer grows with the bytes that arrived (doubling), never
// beyond the announced length: a peer that announces a large frame and sends
// little costs little.
constexpr size_t firstBodyReserve = 4096;
// What one read may place beyond the bytes received (or as many as were
// received, when more): a large frame still takes few reads, as the window
// doubles with what arrived.
constexpr size_t readWindow = 4096;

}  // namespace

frameReader::frameReader(uint32_t limit, bool probe) : limit_(limit), probe_(probe) {}

void frameReader::limitTo(uint32_t limit) {
    limit_ = limit;
    // A larger buffer kept from a larger frame is let go with the limit.
    if (spare_.capacity() > limit) spare_ = {};
}

std::span<char> frameReader::space() {
    if (state_ != state::more) return {};
    if (!inBody_) return {chunk_.data() + held_, chunk_.size() - held_};
    // The body is read straight into the payload buffer and never past the
    // frame's end, so a large frame takes few reads.
    if (bodyReceived() == body_.size()) grow(bodyReceived() + 1);
    return {body_.data() + bodyReceived(), body_.size() - bodyReceived()};
}

frameReader::state frameReader::commit(size_t n) {
    if (state_ != state::more) return state_;
    if (inBody_) {
        received_ += std::min(n, body_.size() - bodyReceived());
        return state_ = received_ == length_ ? state::frame : state::more;
    }
    held_ += std::min(n, chunk_.size() - held_);
    return state_ = afterHead();
}

frameReader::state frameReader::feed(std::string_view bytes, size_t& used) {
    std::span<char> to = space();
    used = std::min(bytes.size(), to.size());
    std::copy_n(bytes.data(), used, to.data());
    return commit(used);
}

bool frameReader::awaitingProbe() const {
    return !inBody_ && probe_ && held_ >= probeHead.size() &&
           std::string_view(chunk_.data(), probeHead.size()) == probeHead;
}

size_t frameReader::received() const {
    if (inBody_) return received_;
    return lengthKnown_ ? held_ : 0;
}

frameReader::state frameReader::afterHead() {
    if (held_ < 4) return state::more;
    const std::string_view held(chunk_.data(), held_);
    headIsGet_ = held.starts_with(probeHead);
    if (probe_ && headIsGet_) {
        if (held_ < probeText.size()) return state::more;
        if (held.starts_with(probeText)) return state::probe;
    }
    length_ = loadBig32(chunk_.data());
    if (length_ > limit_) return state::tooLong;
    lengthKnown_ = true;
    headSize_ = std::min<size_t>(length_, frameHeadSize);
    if (held_ < headSize_) return state::more;
    inBody_ = true;
    body_ = std::move(spare_);
    body_.clear();
    spare_ = {};
    recycled_ = body_.capacity();
    received_ = headSize_;
    return append(held.substr(headSize_));
}

void frameReader::grow(size_t atLeast) {
    // The buffer's memory doubles, but only what the next read may fill is
    // put in use (zero-filled, so touched): a peer that announces a large
    // frame and sends little holds little more than it sent. Memory already
    // held (a recycled buffer) is used at once up to the read window.
    const size_t frameBody = length_ - headSize_;
    if (body_.capacity() < atLeast) {
        body_.reserve(std::min(frameBody, std::max({atLeast, body_.capacity() * 2, firstBodyReserve})));
    }
    const size_t window = std::max({bodyReceived(), readWindow, recycled_});
    body_.resize(std::min({frameBody, body_.capacity(), std::max(atLeast, bodyReceived() + window)}));
}

frameReader::state frameReader::append(std::string_view bytes) {
    const size_t take = std::min<size_t>(bytes.size(), length_ - received_);
    if (bodyReceived() + take > body_.size()) grow(bodyReceived() + take);
    std::copy_n(bytes.data(), take, body_.data() + bodyReceived());  // the rest of this read is dropped
    received_ += take;
    return received_ == length_ ? state::frame : state::more;
}

void frameReader::startOver() {
    body_ = {};
    received_ = 0;
    headSize_ = 0;
    state_ = state::more;
    inBody_ = false;
    lengthKnown_ = false;
    held_ = 0;
}

std::optional<packet> frameReader::takePacket() {
    std::optional<packet> p;
    if (length_ >= frameHeadSize) {
        p.emplace();
        p->size = length_;
        p->code.assign(chunk_.data() + 4, 4);
        body_.resize(bodyReceived());
        p->dataSize = static_cast<uint32_t>(body_.size());
        p->data = std::move(body_);
    }
    startOver();
    return p;
}

std::optional<packet> frameReader::takePacketBefore(size_t at, std::string& beyond) {
    beyond.clear();
    if (!inBody_ || at > bodyReceived()) return std::nullopt;
    beyond.assign(body_, at, bodyReceived() - at);
    received_ = headSize_ + at;
    return takePacket();
}

std::string_view frameReader::body() const {
    if (!inBody_) return {};
    return {body_.data(), bodyReceived()};
}

std::string frameReader::takeFrame() {
    std::string out(chunk_.data(), headSize_);
    out.append(body_, 0, bodyReceived());
    startOver();
    return out;
}

void frameReader::recycle(std::string buffer) {
    if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

std::string frameReader::codeSoFar() const {
    // The head stays in the chunk buffer while the body is read.
    const size_t have = inBody_ ? headSize_ : held_;
    std::string code(4, '\0');
    for (size_t i = 0; i < code.size() && 4 + i < have; ++i) code[i] = chunk_[4 + i];
    return code;
}

}  // namespace vorn
