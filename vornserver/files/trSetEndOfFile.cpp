/*
 * Serves a request to set a file's length, growing or shrinking it. The handler joins two 32-bit
 * halves into one length and passes it to setEndOfFile, which resolves the client's path once and
 * runs access, WORM or freeze, read-only and hold checks on that result. Only then is the file
 * opened and resized, as a container or a plain file, so a refused request leaves its length
 * alone. The answer separates an unusable path from a refusal that carries a log level and text.
 */
#include "vornserver/files/trSetEndOfFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {
namespace {

endOfFileAnswer refuse(int level, std::string text) { return {false, level, vesk::fail(std::move(text))}; }

// The failed text takes path, length and error in that order, so a replacement text must keep its
// placeholders in the same sequence.
const endOfFileTexts setEndTexts = {
    "Requested sets an end of the file '%s' has been failed because of the server running as Native WORM mode",
    "Requested sets an end of the file '%s' has been failed because of the folder where the place consists the file "
    "has been frozen",
    "Requested sets an end of the file '%s' but the drive type is READONLY, so the request has been denied",
    "Set end of file '%s', desired size is %d bytes. error: %s",
};

}  // namespace

// A default answer means success; `invalid` is set only when the path is empty or can't be
// resolved, and process then sends its generic refusal.
endOfFileAnswer setEndOfFile(session& s, const std::string& clientPath, uint64_t length, const endOfFileTexts& texts) {
    // One walk gives the path and its resolved form for every check below.
    auto confined = clientPath.empty() ? vesk::Result<vesk::ConfinedPath>{{}, vesk::fail(invalidRequestText)}
                                       : serverPathsOf(clientPath, false, true);
    if (!confined.ok()) return {true, failLevelNone, vesk::fail("Invalid request")};
    const std::string& path = confined.value.named;

    if (!isAccessiblePathEx(s.orgID, s.userID, path, confined.value.resolved)) {
        return refuse(failLevelInfo, fmt::sprintf("The path '%s' can't be accessed by the user", path));
    }
    const auto& conf = common.VornServerInfo;
    if (conf.ServerInfo.KelmWendalMode) {
        if (conf.KelmWendal.NativeWORM) {
            // Native WORM lets a session resize only files recorded as created under its own ID;
            // the frozen-folder check applies only when that mode is off.
            if (!isCreatedFile(s.sessionID, path)) return refuse(failLevelInfo, fmt::sprintf(texts.worm, path));
        } else if (s.freeze && s.freeze->IsFrozenFile(path, confined.value.resolved)) {
            return refuse(failLevelInfo, fmt::sprintf(texts.frozen, path));
        }
    }
    if (s.isReadonlyFile(path)) return refuse(failLevelWarn, fmt::sprintf(texts.readonly, path));
    // Another user's open or locked file keeps its length; a co-authoring
    // file is shared on purpose.
    if (!isCoauthorFile(path)) {
        const std::string locker = whoisLockedFile(path);
        // Holds and locks are tested separately, and either can refuse: for user u1, a lock by u1
        // passes while one by u2 does not.
        if (!canWriteHoldFile(s.userID, path) || (!locker.empty() && locker != s.userID)) {
            return refuse(failLevelInfo, fmt::sprintf("The file '%s' is held or locked by the other", path));
        }
    }

    // Opened in the folder judged, never by the path again.
    auto held = vesk::HoldJudged(conf.ServerInfo.ServicePath, confined.value, confined.value.resolved);
    vesk::UniqueFd fd = held.ok() ? held.value.OpenEntry(O_RDWR) : vesk::UniqueFd();
    if (!fd) {
        isErr(vesk::io::SystemError(errno));
        return refuse(failLevelWarn, "Can't access the file");
    }
    const auto failed = [&](const vesk::Error& err) {
        return refuse(failLevelErr, fmt::sprintf(texts.failed, path, length, err.text()));
    };
    // Must precede the cast to off_t below, where a larger length could turn negative.
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return failed(vesk::io::SystemError(EFBIG));

    if (fileEncryptionCheck(path).fileEncrypted) {
        const auto container = common.encryptFile.load();
        if (!container) return failed(vesk::fail("the file key is not set"));
        const vesk::Error err = container->TruncateSize(fd.get(), length);
        if (err) return failed(err);
    } else if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
        return failed(vesk::io::SystemError(errno));
    }
    // Some file systems report a write error only at close, so success waits for it.
    if (!fd.close()) return failed(vesk::io::SystemError(errno));
    return {};
}

void trSetEndOfFile::setVars() {
    sessionbase::setVars();
    req = {&path, &sizeLow, &sizeHigh, &ticketID};
}

bool trSetEndOfFile::process(session& s) {
    if (path.v.empty()) {
        return refuse("Invalid request");
    }
    // The cast of sizeLow to unsigned stops a negative low half from spreading ones over the high
    // half: sizeHigh 1 and sizeLow -1 give 8589934591.
    const uint64_t length =
        (static_cast<uint64_t>(static_cast<uint32_t>(sizeHigh.v)) << 32) | static_cast<uint32_t>(sizeLow.v);
    const endOfFileAnswer a = setEndOfFile(s, path.v, length, setEndTexts);
    if (a.invalid) {
        return refuse("Invalid request");
    }
    // The text goes in as an argument, since a path inside it may contain percent signs.
    if (a.err) return failEx(a.level, s, "%s", a.err.text());
    succeed();
    return true;
}

}  // namespace vorn
