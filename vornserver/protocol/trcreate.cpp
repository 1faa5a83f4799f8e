/*
 * Turns a received frame into a transaction object: the string overload parses the frame and
 * passes the packet to the other overload, which refuses bad input, finds the code's row and fills
 * a new object.
 */
#include "vornserver/protocol/trcreate.h"

#include <fmt/printf.h>

#include "vornserver/core/common.h"
#include "vornserver/protocol/codeTable.h"

namespace vorn {

vesk::Result<std::unique_ptr<base>> trcreate(std::string frame) { return trcreate(packetFromFrame(std::move(frame))); }

vesk::Result<std::unique_ptr<base>> trcreate(std::optional<packet> p) {
    if (!p || p->size < frameHeadSize) return {nullptr, vesk::fail("Can't recognized packet")};
    const std::string code = p->code;
    if (common.VornServerInfo.ServerInfo.KelmWendalMode && !common.basicTRs.contains(code) &&
        !common.wendalTRs.contains(code)) {
        return {nullptr,
                vesk::fail(fmt::sprintf("The TR '%s' not allowed to processing in the Kelm Wendal mode", code))};
    }
    const trCode* row = findTrCode(code);
    // A code without a row and a row without a factory both give null here, so the next check
    // covers both and row can be dereferenced after it.
    const trFactory factory = row ? trFactoryOf(*row) : nullptr;
    if (!factory) return {nullptr, vesk::fail(fmt::sprintf("Unrecognized TR code %s", code))};
    std::unique_ptr<base> t = factory();
    t->packet = std::move(*p);
    t->cipher = row->cipher;
    return {std::move(t), {}};
}

}  // namespace vorn
