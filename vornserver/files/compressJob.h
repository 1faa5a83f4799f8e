#pragma once
// The compress job's archive writer and its walk over one requested item.

#include <sys/stat.h>

#include <string>
#include <utility>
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

    // Starts the archive in the file open for reading and writing on `fd`
    // (kept open by a stream of its own); `name` only names it to minizip.
    bool create(int fd, const std::string& name);
    void close();
    zipFile writer() const { return writer_; }
    // Whether `st` is the archive's own file, which a walk leaves out.
    bool isArchive(const struct stat& st) const;

private:
    zipFile writer_ = nullptr;
    std::pair<dev_t, ino_t> id_{};
};

// One entry the walk reaches: the entry `name` of the folder open on
// `folder`, never looked up by path. `path` is the item as the client named
// it (relative to the job's folder), `real` where it lies under the storage
// root as judged, empty when that is not known.
struct compressEntry {
    int folder = -1;  // none when the item could not be held
    std::string name;
    std::string path;
    std::string real;
    int error = 0;  // why it could not be held (an errno)
};

// Adds the item `item` (its path relative to `workPath`) to the archive, a
// folder with everything below it in name order, its entry named `base` + "/"
// + its last element (its last element alone when `base` is empty). Each
// entry of a folder is reached relative to the folder the walk holds open and
// judged where that folder lies. Items in a secret folder of the job's
// organisation, links and the archive itself are left out. Returns the server
// paths of the files written, or the error text the job finishes with.
vesk::Result<std::vector<std::string>> zipCompress(processRequest& job, zipArchive& archive, requestNotify& n,
                                                   const std::string& workPath, const compressEntry& item,
                                                   const std::string& base, const std::string& archivePath);

}  // namespace vorn
