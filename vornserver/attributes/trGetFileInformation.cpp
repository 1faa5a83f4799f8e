/*
 * Answers a client's question about one path with its kind, times, size, lock holder and whether
 * it must be treated as read-only. process() first resolves the path and checks the user's access,
 * then takes the status and size through one held path, so both describe the entry that was
 * judged. The lock, created, coauthor and write-hold records, looked up by the named path, then
 * decide the lock and read-only flags. A refusal or failed status returns before any answer field
 * is set.
 */
#include "vornserver/attributes/trGetFileInformation.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vornserver/attributes/posixCalls.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionIDCheck.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetFileInformation::setVars() {
    sessionbase::setVars();
    req = {&path, &sessionID};
    // The list order is the order of the answer's fields after those sessionbase puts first, so a
    // field moved here moves for the client as well.
    res.insert(res.end(),
               {&directory,           &normal,         &readonly,       &createYear,       &createMonth,
                &createDay,           &createHour,     &createMinute,   &createSecond,     &lastAccessYear,
                &lastAccessMonth,     &lastAccessDay,  &lastAccessHour, &lastAccessMinute, &lastAccessSecond,
                &lastWriteYear,       &lastWriteMonth, &lastWriteDay,   &lastWriteHour,    &lastWriteMinute,
                &lastWriteSecond,     &endOfFileHigh,  &endOfFileLow,   &locked,           &lockOwner,
                &clientMountedLetter, &symLink,        &accessFile,     &coauthorFile,     &ownerCoauthorFile});
}

bool trGetFileInformation::process(session& s) {
    if (path.v.empty()) return refuse(invalidRequestText);
    auto resolved = serverPathsOf(path.v, true, true);
    if (resolved.err) return refuse(invalidRequestText);
    const std::string& file = resolved.value.named;
    if (!isAccessiblePathEx(s.orgID, s.userID, file, resolved.value.resolved)) {
        return failInfo(s, "The path '%s' can't be accssed by the user", file);
    }

    // Where the path led when it was judged, as trGetAttr.
    const vesk::HeldPath held = heldPosixPath(resolved.value);
    struct stat st {};
    if (!held.folder || held.StatEntry(st) != 0) {
        const std::string text = fmt::sprintf("stat %s: %s", file, vesk::io::ErrnoText(errno));
        return fail(s, "%s", text);
    }
    const bool isFolder = S_ISDIR(st.st_mode);
    symLink.set(S_ISLNK(st.st_mode));
    directory.set(isFolder);

    // Empty when nobody holds the lock; self and other below are both false then.
    const std::string holder = whoisLockedFile(file);
    // A session ID that is not this user's registered one has created nothing;
    // asked only where the answer counts (two shared-state calls).
    const auto created = [&] { return registeredSession(sessionID.v, s.userID) && isCreatedFile(sessionID.v, file); };
    const bool coauthoring = isCoauthorFile(file);
    // No request names a drive letter, so the rule is asked without one.
    const bool ransomwareRule = s.isRansomwarePrevention(clientMountedLetter.v, file);

    const config::server& server = common.VornServerInfo.ServerInfo;
    // The vault modes show the bare user ID, the other modes the text that ownerText makes of it.
    const std::string ownerShown = server.VaultMode || server.VaultCloudMode ? holder : ownerText(holder);
    const bool self = !holder.empty() && holder == s.userID;
    const bool other = !holder.empty() && !self;

    bool isLocked = !holder.empty();
    bool isReadonly = false;
    // Under the rule, a file's creator or a coauthor sees only a lock of their own. If u1 asks
    // while u2 holds the lock, isLocked becomes false, the owner is shown as "." and the file
    // stays writable.
    if (ransomwareRule) {
        if (coauthoring || created()) {
            isLocked = self;
        } else {
            // For everyone else an unlocked file is read-only and an unlocked folder is not. A
            // locked entry is read-only unless the asking user holds the lock.
            isReadonly = holder.empty() ? !isFolder : other;
        }
    } else {
        // With the rule off, another user's lock makes the entry read-only, except for a
        // coauthored file, which still shows as locked.
        isReadonly = other && !coauthoring;
        // Another user holding the file (or something below it) open for
        // writing makes it read-only too.
        if (!canWriteHoldFile(s.userID, file)) isReadonly = true;
    }
    locked.set(isLocked);
    lockOwner.v = isLocked ? ownerShown : ".";
    readonly.set(isReadonly);
    normal.set(true);

    accessFile.set(server.ManualAccessMode && isAccessFile(file, s.userID));
    coauthorFile.set(coauthoring);
    ownerCoauthorFile.v = vorn::ownerCoauthorFile(file);

    // Access and write fields both come from the modification time, in local time. tm counts years
    // from 1900 and months from 0, hence the two additions.
    const std::tm tm = vesk::localTime(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
    for (varInt* year : {&lastAccessYear, &lastWriteYear}) year->v = static_cast<int16_t>(tm.tm_year + 1900);
    for (varInt* month : {&lastAccessMonth, &lastWriteMonth}) month->v = static_cast<int16_t>(tm.tm_mon + 1);
    for (varInt* day : {&lastAccessDay, &lastWriteDay}) day->v = static_cast<int16_t>(tm.tm_mday);
    for (varInt* hour : {&lastAccessHour, &lastWriteHour}) hour->v = static_cast<int16_t>(tm.tm_hour);
    for (varInt* minute : {&lastAccessMinute, &lastWriteMinute}) minute->v = static_cast<int16_t>(tm.tm_min);
    for (varInt* second : {&lastAccessSecond, &lastWriteSecond}) second->v = static_cast<int16_t>(tm.tm_sec);

    // The unsigned type keeps the shift and the cut to 32 bits free of sign extension.
    const uint64_t size = static_cast<uint64_t>(logicalSize(held, st.st_size));
    endOfFileHigh.v = static_cast<int32_t>(size >> 32);
    endOfFileLow.v = static_cast<int32_t>(static_cast<uint32_t>(size));
    return succeed();
}

}  // namespace vorn
