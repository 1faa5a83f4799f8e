#pragma once
// The compress job's archive writer and its walk over one requested item.

#include <string>
#include <vector>

#include <minizip/zip.h>

#include "vesk/base/error.h"

namespace vorn {

class processRequest;
class requestNotify;

// One ZIP archive being written; completed (central directory written, buffer
// flushed, file closed) by close or at the end of its life. A failure while
// closing is not reported.
class zipArchive {
public:
    zipArchive() = default;
    ~zipArchive();
    zipArchive(const zipArchive&) = delete;
    zipArchive& operator=(const zipArchive&) = delete;

    // Creates or truncates the archive file (mode 0666 before the umask).
    bool create(const std::string& path);
    void close();
    zipFile writer() const { return writer_; }

private:
    zipFile writer_ = nullptr;
};

// Adds the item `sourcePath` (relative to `workPath`) to the archive, a folder
// with everything below it in name order, its entry named `base` + "/" + its
// last element (its last element alone when `base` is empty). Items in a
// secret folder of the job's organisation, links and the archive itself are
// left out. Returns the server paths of the files written, or the error text
// the job finishes with.
vesk::Result<std::vector<std::string>> zipCompress(processRequest& job, zipArchive& archive, requestNotify& n,
                                                   const std::string& workPath, const std::string& sourcePath,
                                                   const std::string& base, const std::string& archivePath);

}  // namespace vorn
