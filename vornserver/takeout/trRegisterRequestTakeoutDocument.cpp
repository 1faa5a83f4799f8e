#include "vornserver/takeout/trRegisterRequestTakeoutDocument.h"

#include <fcntl.h>
#include <unistd.h>

#include "vesk/base/fd.h"
#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {

namespace {

// <archive folder>/domestic_temp/takeout_temp_<Unix ns>
std::string temporaryPath() {
    std::string path = common.VornServerInfo.KelmSInfo.TakeoutArchivePath;
    if (!path.ends_with('/')) path += '/';
    path += takeoutDomesticTempFolder;
    path += '/';
    path += vesk::MakeUniqueName("takeout_temp_");
    return path;
}

}  // namespace

void trRegisterRequestTakeoutDocument::setVars() {
    sessionbase::setVars();
    req = {&size};
    res.push_back(&docID);
}

bool trRegisterRequestTakeoutDocument::process(session& s) {
    docID.v = 0;
    const std::string path = temporaryPath();
    {
        const vesk::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) {
            return failErr(s, "Can't create a temporary file '%s', for request takeout a domestic document", path);
        }
        // The size is a hint: a negative or impossible one leaves the file empty.
        (void)::ftruncate(fd.get(), static_cast<off_t>(size.v));
    }
    docID.v = s.registerTakeoutDomesticDocument(path);
    return succeed();
}

}  // namespace vorn
