#pragma once
// File-tree helpers: the folders above a file, the sorted listing of a folder,
// a throttled copy of a file or a folder tree, the removal of a tree, the
// emptiness test of a folder and whether a name exists.
// Walks never follow a symbolic link into a folder, so a link loop or a link
// to "/" cannot make them run away. New folders get 0766 and new files 0666
// (less the umask).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vesk::files {

// Creates `dir` with every missing parent; an existing folder is no error.
Error MkdirAll(const std::string& dir, mode_t mode);

// Creates the folder of `filePath` (up to its last "/") with its parents.
Error MkdirAllButFile(const std::string& filePath);

// Copies a file, or a folder with everything in it, block by block: after
// every block read it pauses `blockInterval` microseconds (none when 0), and
// every file and folder copied ends with a pause of 10 milliseconds, so a large
// copy leaves the disk to others. Pauses wait through vesk::Clock::current().
// The source itself is followed when it is a link; inside a folder, links to
// folders are left out and links to files are copied as files. Devices, pipes
// and sockets are left out. A copy onto its own source is refused.
Error CopyFileEx(const std::string& source, const std::string& destination, int blockSize, int blockInterval);

// RemoveDirectoryEx(dir, true).
Error RemoveDirectory(const std::string& dir);

// Removes everything in `dir`, and `dir` itself when `removeDirItself`. A link
// is removed as a link, never followed.
Error RemoveDirectoryEx(const std::string& dir, bool removeDirItself);

// The entries of a folder but "." and "..", in byte order; the error holds the
// system's text.
Result<std::vector<std::string>> ReadNames(const std::string& dir);

// The same for a folder named by a path that must not end in a symbolic link:
// a link (to a folder or not) is refused, never followed.
Result<std::vector<std::string>> ReadNamesNoFollow(const std::string& dir);

// Whether `dir` has no entry; an unreadable folder is (false, the error).
Result<bool> IsEmptyDirectory(const std::string& dir);

// Whether anything is there under `path`: a symbolic link counts as itself,
// dangling or not, and is never followed.
bool Exists(const std::string& path);

// The first of `testPath` itself and "<folder>/<name>(n)<ext>" for n = 1, 2, ...
// at which nothing exists (a dangling link counts as something). The extension
// runs from the last "." of the last element, dot included; a name ending in
// "." has none and loses that dot. One trailing "/" is ignored. Fails only for
// an empty path ("The testPath value is empty").
Result<std::string> FileName4Conflict(const std::string& testPath);

// Renames `from` to `to` unless `to` exists: 0 when done, else an errno
// (EEXIST when the name is taken). Where the file system has no such rename,
// a hard link and an unlink claim the name for anything but a folder; when
// that cannot be used either, the rename's own errno is answered.
int RenameNoReplace(const std::string& from, const std::string& to);

// Every temporary sibling the server and its tools write (upload files,
// conversion copies, the container's output, file copies) is named this text
// followed by a UUID, and lies in the folder of the file it is to replace, so
// that the final rename stays on one file system and one sweep knows them all.
inline constexpr std::string_view TemporarySiblingPrefix = ".vorn-tmp-";

// A fresh name for a temporary sibling of `target`: its folder (the working
// folder for a bare name), TemporarySiblingPrefix and a new UUID.
std::string TemporarySiblingPath(const std::string& target);

// Whether `name` is that of a temporary sibling: TemporarySiblingPrefix and a
// UUID in its text form (36 characters, dashes at 8, 13, 18 and 23, hex digits
// elsewhere), which no user file is given. The names earlier versions gave
// them (".upload-" or ".convert-" and a UUID, and a container's output beside
// such a copy, "." + that name + ".tmp" + digits) count too, so that what an
// older run left is still known.
bool TemporarySiblingName(std::string_view name);

// Removes the regular files below `root` (links never followed) that carry a
// temporary sibling's name and were last changed before `changedBefore`:
// what an interrupted run left behind. Returns how many went.
size_t RemoveTemporarySiblings(const std::string& root, std::chrono::system_clock::time_point changedBefore);

// The output of a write that replaces a file: a new temporary sibling of the
// target, created exclusively; commit() makes it the target in one rename,
// and every other way out removes it, so a reader or a crash sees the old file
// or the whole new one, never a part.
class TemporarySibling {
public:
    TemporarySibling() = default;
    ~TemporarySibling();
    TemporarySibling(const TemporarySibling&) = delete;
    TemporarySibling& operator=(const TemporarySibling&) = delete;

    // Creates the sibling for reading and writing with `mode` (less the
    // umask); 0 when done, else an errno.
    int create(const std::string& target, mode_t mode);

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Flushes the content to the disk, closes the sibling and renames it onto
    // the target: over whatever is there when `replace`, else only while the
    // name is free (EEXIST when it is taken). The folder is flushed after.
    // 0 when done, else an errno; a sibling that was not renamed is removed.
    int commit(bool replace);

private:
    std::string target_;
    std::string path_;
    UniqueFd fd_;
};

}  // namespace vesk::files
