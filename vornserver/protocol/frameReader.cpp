#include "vornserver/protocol/frameReader.h"

#include <algorithm>

namespace vorn {

namespace {

constexpr std::string_view probeHead = "GET ";
constexpr std::string_view probeText = "GET NAME";

// The frame buffer grows with the bytes that arrived (doubling), never beyond
// the announced length: a peer that announces a large frame and sends little
// costs little.
constexpr size_t firstFrameReserve = 16384;

}  // namespace

frameReader::frameReader(uint32_t limit, bool probe) : limit_(limit), probe_(probe) {}

std::span<char> frameReader::space() {
    if (state_ != state::more) return {};
    if (!inBody_) return {chunk_.data() + held_, chunk_.size() - held_};
    // The body is read straight into the frame buffer and never past the
    // frame's end, so a large frame takes few reads.
    if (received_ == frame_.size()) grow(received_ + 1);
    return {frame_.data() + received_, frame_.size() - received_};
}

frameReader::state frameReader::commit(size_t n) {
    if (state_ != state::more) return state_;
    if (inBody_) {
        received_ += std::min(n, frame_.size() - received_);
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

frameReader::state frameReader::afterHead() {
    if (held_ < 4) return state::more;
    const std::string_view held(chunk_.data(), held_);
    headIsGet_ = held.starts_with(probeHead);
    if (probe_ && headIsGet_) {
        if (held_ < probeText.size()) return state::more;
        if (held.starts_with(probeText)) return state::probe;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(chunk_.data());
    length_ = uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
    if (length_ > limit_) return state::tooLong;
    inBody_ = true;
    frame_.clear();
    received_ = 0;
    return append(held);
}

void frameReader::grow(size_t atLeast) {
    const size_t want = std::max({atLeast, frame_.size() * 2, firstFrameReserve});
    frame_.resize(std::min<size_t>(want, length_));
}

frameReader::state frameReader::append(std::string_view bytes) {
    const size_t take = std::min<size_t>(bytes.size(), length_ - received_);
    if (received_ + take > frame_.size()) grow(received_ + take);
    std::copy_n(bytes.data(), take, frame_.data() + received_);  // the rest of this read is dropped
    received_ += take;
    return received_ == length_ ? state::frame : state::more;
}

std::string frameReader::takeFrame() {
    frame_.resize(received_);
    std::string out = std::move(frame_);
    frame_ = {};
    received_ = 0;
    state_ = state::more;
    inBody_ = false;
    held_ = 0;
    return out;
}

std::string frameReader::codeSoFar() const {
    std::string code(4, '\0');
    for (size_t i = 0; i < code.size() && 4 + i < received_; ++i) code[i] = frame_[4 + i];
    return code;
}

}  // namespace vorn
