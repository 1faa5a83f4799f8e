#include "vornserver/takeout/trRegisterRequestTakeoutDocument.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

#include "vesk/base/fd.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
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
    // A declared size the archive's file system could not hold would only
    // make a sparse file that every later read of it digests in full.
    struct statvfs fsInfo {};
    if (size.v > 0 && (::statvfs(vesk::NewPath(path).ParentPath().c_str(), &fsInfo) != 0 ||
                       static_cast<uint64_t>(size.v) > uint64_t{fsInfo.f_bavail} * fsInfo.f_frsize)) {
        return failErr(s, "Can't create a temporary file '%s', for request takeout a domestic document", path);
    }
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
