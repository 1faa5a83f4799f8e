#pragma once
// The dispatcher: one received frame becomes a fresh transaction object of the
// type that serves its code.

#include <memory>
#include <optional>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/tr.h"

namespace vorn {

// The object for the frame (head included), holding the frame as its packet,
// or the refusal: "Can't recognized packet" for a frame shorter than its head
// or with a length field below 8; in kelm_wendal_mode "The TR '<code>' not
// allowed to processing in the Kelm Wendal mode" for a code in neither
// allow-list (known or not); otherwise "Unrecognized TR code <code>" for a
// code without a built type. No login or session state is consulted.
vesk::Result<std::unique_ptr<base>> trcreate(std::string frame);
// The same for a frame the reader already made a packet of (nothing: a length
// field below 8).
vesk::Result<std::unique_ptr<base>> trcreate(std::optional<packet> p);

}  // namespace vorn
