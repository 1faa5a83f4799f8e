/*
 * Decides whether a change to a stored file's mode, owner or times may go on, and answers the
 * request itself when it may not. The first check that refuses ends the sequence, so its text is
 * the one the client sees. A caller told to go on acts on the held entry rather than looking the
 * path up again. The WORM verdict can also be asked for alone, without an answer being written.
 */
#include "vornserver/attributes/attributeChange.h"

#include "vornserver/attributes/posixCalls.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

wendalBlock wendalChangeBlock(session& s, const std::string& path) {
    const config::vornServer& conf = common.VornServerInfo;
    if (!conf.ServerInfo.KelmWendalMode) return wendalBlock::none;
    // Native WORM replaces the frozen check: a file this session created passes even in a frozen
    // folder.
    if (conf.KelmWendal.NativeWORM)
        return isCreatedFile(s.sessionID, path) ? wendalBlock::none : wendalBlock::nativeWorm;
    if (s.freeze && s.freeze->IsFrozenFile(path)) return wendalBlock::frozen;
    return wendalBlock::none;
}

attributeChangeStep attributeChangePath(sessionbase& t, session& s, const std::string& clientPath,
                                        varInt& resultValue, const attributeChangeTexts& texts) {
    const auto answered = [](bool reply) { return attributeChangeStep{false, reply, {}, {}}; };
    auto file = posixPath(clientPath);
    if (!file.ok()) return answered(t.refuse("Invalid request"));
    const std::string& p = file.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, p, file.value.resolved)) {
        resultValue.v = -1;
        return answered(t.succeed());
    }
    const auto& conf = common.VornServerInfo;
    if (conf.ServerInfo.KelmWendalMode) {
        // Without a nativeWorm text the condition is false even under native WORM, so the frozen
        // check still runs.
        if (texts.nativeWorm && conf.KelmWendal.NativeWORM) {
            if (!isCreatedFile(s.sessionID, p)) return answered(t.failInfo(s, *texts.nativeWorm, p));
        } else if (s.freeze && s.freeze->IsFrozenFile(p)) {
            return answered(t.failEx(texts.frozenLevel, s, texts.frozen, p));
        }
    }
    if (s.isReadonlyFile(p)) return answered(t.failWarn(s, texts.readonly, p));
    // Taken before the path is moved out, because the hold is made from file.value. A failed hold
    // still goes on, and the setter then gives -1.
    vesk::HeldPath held = heldPosixPath(file.value);
    return {true, true, std::move(file.value.named), std::move(held)};
}

}  // namespace vorn
