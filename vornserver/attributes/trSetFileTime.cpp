/*
 * Sets a file's access and modification times after a chain of checks, each of which ends the
 * request on failure: path, WORM and frozen rules, read-only drive, user access, existence. Both
 * new times are worked out before the single call that writes them, so a bad date leaves the file
 * untouched. One descriptor serves both to read the old time and to write the new ones.
 */
#include "vornserver/attributes/trSetFileTime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vornserver/attributes/attributeChange.h"
#include "vornserver/attributes/posixCalls.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trSetFileTime::setVars() {
    sessionbase::setVars();
    // The list follows the order of the request: the path, then year to second for creation, last
    // access and last write. Moving an entry would give the fields each other's values.
    req = {&path,           &createYear,       &createMonth,      &createDay,       &createHour,
           &createMinute,   &createSecond,     &lastAccessYear,   &lastAccessMonth, &lastAccessDay,
           &lastAccessHour, &lastAccessMinute, &lastAccessSecond, &lastWriteYear,   &lastWriteMonth,
           &lastWriteDay,   &lastWriteHour,    &lastWriteMinute,  &lastWriteSecond};
}

bool trSetFileTime::process(session& s) {
    if (path.v.empty()) return refuse(invalidRequestText);
    auto resolved = serverPathsOf(path.v, true, true);
    if (resolved.err) return refuse(invalidRequestText);
    const std::string& file = resolved.value.named;

    switch (wendalChangeBlock(s, file)) {
        case wendalBlock::nativeWorm:
            return failInfo(s,
                            "Requested set a file time for '%s' rejected because the server running as Native WORM "
                            "mode",
                            file);
        case wendalBlock::frozen:
            return failInfo(s,
                            "Requested sets a file time for '%s' rejected because of the folder where the place "
                            "consists the file has been frozen",
                            file);
        case wendalBlock::none:
            break;
    }
    if (s.isReadonlyFile(file)) {
        // Both branches deny with the same text; they differ in the call, fail in appliance mode
        // and failWarn otherwise.
        if (common.VornServerInfo.ServerInfo.WardlynApplianceMode) {
            return fail(s,
                        "Requested sets a file time for '%s' but the drive type is READONLY, so the request has "
                        "been denied",
                        file);
        }
        return failWarn(s,
                        "Requested sets a file time for '%s' but the drive type is READONLY, so the request has been "
                        "denied",
                        file);
    }
    if (!isAccessiblePathEx(s.orgID, s.userID, file, resolved.value.resolved)) {
        return failWarn(s, "The path '%s' can't be accessed by this user", file);
    }
    // Set on the entry judged, through a descriptor of its own.
    const vesk::HeldPath held = heldPosixPath(resolved.value);
    // O_PATH needs no read or write permission on the file itself, and fstat still works on such a
    // descriptor.
    const vesk::UniqueFd entry = held.OpenEntry(O_PATH);
    struct stat st {};
    if (!entry || ::fstat(entry.get(), &st) != 0) return failWarn(s, "The path '%s' doesn't exists", file);

    // A year of 0 keeps the current modification time, for both times. A
    // time outside the calendar years is refused before anything changes.
    struct timespec times[2] = {{st.st_mtim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
    // Each time is replaced on its own: access year 2024 with write year 0 sets the access time to
    // the sent date and the modification time to its old second, with the fraction at 0.
    if (lastAccessYear.v != 0) {
        const auto at = vesk::localSeconds(lastAccessYear.v, lastAccessMonth.v, lastAccessDay.v, lastAccessHour.v,
                                           lastAccessMinute.v, lastAccessSecond.v);
        if (!at) return refuse(invalidRequestText);
        times[0].tv_sec = *at;
    }
    if (lastWriteYear.v != 0) {
        const auto at = vesk::localSeconds(lastWriteYear.v, lastWriteMonth.v, lastWriteDay.v, lastWriteHour.v,
                                           lastWriteMinute.v, lastWriteSecond.v);
        if (!at) return refuse(invalidRequestText);
        times[1].tv_sec = *at;
    }
    // futimens doesn't take an O_PATH descriptor, so the call goes through the descriptor's path;
    // with flags 0 a link at that path is followed.
    if (::utimensat(AT_FDCWD, vesk::DescriptorPath(entry.get()).c_str(), times, 0) != 0) {
        return failWarn(s, "Can't change the file '%s' time in this moment. error: %s", file,
                        vesk::io::ErrnoText(errno));
    }
    return succeed();
}

}  // namespace vorn
