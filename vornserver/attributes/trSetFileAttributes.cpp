/*
 * Runs the protection checks for an attribute change and answers success without touching the
 * file. The path is resolved first, then tested against the WORM and frozen-folder rules, then
 * against the user's access rights. The first check that fails ends the request with its own
 * message.
 */
#include "vornserver/attributes/trSetFileAttributes.h"

#include <sys/stat.h>

#include "vornserver/attributes/attributeChange.h"
#include "vornserver/attributes/posixCalls.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trSetFileAttributes::setVars() {
    sessionbase::setVars();
    req = {&path};
    // Appended rather than assigned, so that fields the base class put in res stay in front.
    res.insert(res.end(), {&normal, &directory});
}

bool trSetFileAttributes::process(session& s) {
    auto resolved = posixPath(path.v);
    if (resolved.err) return refuse(invalidRequestText);
    const std::string& file = resolved.value.named;

    switch (wendalChangeBlock(s, file)) {
        case wendalBlock::nativeWorm:
            return failWarn(s,
                            "Requested sets attributes for '%s' rejected because the server running as Native WORM "
                            "mode",
                            file);
        case wendalBlock::frozen:
            return failWarn(s,
                            "Requested sets attributes for '%s' rejected because of the folder where the place "
                            "consists the file has been frozen",
                            file);
        case wendalBlock::none:
            break;
    }
    if (!isAccessiblePathEx(s.orgID, s.userID, file, resolved.value.resolved)) {
        return failWarn(s, "The path '%s' can't be accessed by the user", file);
    }
    struct stat st {};
    // A missing file is only logged: the request still succeeds, and the stat result changes
    // nothing in the reply.
    if (::stat(file.c_str(), &st) != 0) {
        warnlog.Printf("%s %s", "Requests sets attributes for the path which is not exists.", file);
    }
    // Nothing changes on disk; `normal` and `directory` travel empty.
    return succeed();
}

}  // namespace vorn
