#pragma once
// The checks a change of a file's mode, owner or times makes before its own
// call, in their order: the path confined, the user's access (result -1, no
// failure), native WORM and frozen folders in the appliance's WORM mode, the
// read-only drive.

#include <optional>
#include <string>

#include "vesk/util/path.h"
#include "vornserver/protocol/sessionbase.h"
#include "vornserver/protocol/var.h"

namespace vorn {

class session;

// Why the edition mode refuses a change to a path's times or attributes: with
// native WORM, a path that the session's registered client session did not
// create; otherwise a path in a frozen folder. `none` outside the edition mode.
enum class wendalBlock { none, nativeWorm, frozen };
wendalBlock wendalChangeBlock(session& s, const std::string& path);

// Each text takes the server path for its "%s".
struct attributeChangeTexts {
    std::optional<trFormat> nativeWorm;  // a file this session did not create; none: WORM leaves it to the frozen check
    trFormat frozen;
    int frozenLevel;
    trFormat readonly;
};

struct attributeChangeStep {
    bool goOn = false;  // false: `t` has answered, and `reply` is what process returns
    bool reply = true;
    std::string path;   // the server path when going on
    vesk::HeldPath held;  // the entry judged, to act on
};

attributeChangeStep attributeChangePath(sessionbase& t, session& s, const std::string& clientPath,
                                        varInt& resultValue, const attributeChangeTexts& texts);

}  // namespace vorn
