#pragma once
// The data of a large write request, taken from the connection while the
// request is served rather than before: the server checks the request by the
// fields ahead of the data and then writes the data into the file piece by
// piece as it arrives, so the client's sending and the server's writing run
// at once. A frame announces its whole length, so a client that stops short
// is still told apart (the connection ends, as it would have before the
// request was served).
//
// Whatever the request does not take is taken and dropped by finish(), which
// the connection calls after every such request: the next frame starts where
// this one ends. Used only by the task serving the connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/base/scratch.h"

namespace vorn {

class requestStream {
public:
    // One read of at most the span's bytes from the connection, waiting as
    // the connection's deadline allows: the count, nothing when the
    // connection ended or the deadline passed.
    using reader = std::function<std::optional<size_t>(std::span<char>)>;

    // `dataSize` data bytes follow in the frame, then `tailSize` bytes of
    // the frame's last fields; `early` holds the first data bytes, which came
    // with the head. `pieces` holds one piece at a time.
    requestStream(reader read, size_t dataSize, size_t tailSize, std::string early, vesk::ScratchBuffer& pieces);

    size_t size() const { return dataSize_; }

    // Hands the data over in order, a piece at a time as it arrives, to `use`,
    // which gets the piece and its offset in the data; pieces end at whole
    // multiples of their size counted from `position` (the data's place in
    // the file). After `use` fails the rest is still taken and dropped. The
    // first failure (of `use`, or the connection's) is returned; `used`
    // counts the bytes `use` took.
    vesk::Error forEach(const std::function<vesk::Error(std::string_view piece, size_t at)>& use, size_t& used,
                        uint64_t position = 0);
    // The whole data in `into`. `arrived`, when given, is told after every
    // read how many of the data's first bytes are in, so that they can be
    // worked on while the rest comes; its first failure is returned once the
    // frame's data is taken.
    using arrival = std::function<vesk::Error(std::span<char> data, size_t arrived)>;
    vesk::Result<std::span<char>> collect(vesk::ScratchBuffer& into, const arrival& arrived = {});
    // Takes what is left of the frame; false when the connection failed.
    bool finish();

    // The frame's bytes after the data, once taken (empty before).
    std::string_view tail() const { return tail_; }
    // The connection ended or the deadline passed inside the frame.
    bool failed() const { return failed_; }
    // The frame's bytes taken by the stream so far.
    size_t taken() const { return early_.size() + dataTaken_ + tail_.size(); }

private:
    bool readTail();
    vesk::Error connectionFailed();

    reader read_;
    size_t dataSize_;
    size_t tailSize_;
    std::string early_;
    vesk::ScratchBuffer& pieces_;
    size_t dataTaken_ = 0;  // data bytes taken from the connection (after the early ones)
    bool dataDone_ = false;
    std::string tail_;
    bool tailDone_ = false;
    bool failed_ = false;
};

}  // namespace vorn
