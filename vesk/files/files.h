#pragma once
// File-tree helpers: the folders above a file, the sorted listing of a folder,
// a throttled copy of a file or a folder tree, the removal of a tree, the
// emptiness test of a folder and whether a name exists.
// Walks never follow a symbolic link into a folder, so a link loop or a link
// to "/" cannot make them run away. New folders get 0766 and new files 0666
// (less the umask).

#include <chrono>
#include <functional>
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

// How a copy ends each file and folder: flushed and followed by the 10 ms
// pause (CopyFileEx), or neither, for a caller that flushes and pauses once
// for a batch of copies (a backup of many small files).
enum class CopyEnd { flushAndPause, batched };

Error CopyFileEx(const std::string& source, const std::string& destination, int blockSize, int blockInterval,
                 CopyEnd end);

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

// The entries of the folder open on `folderFd`, as ReadNames gives them; the
// descriptor stays open and usable.
Result<std::vector<std::string>> ReadNamesAt(int folderFd);

// Tree walks that hold each folder by a descriptor and reach every entry
// relative to its folder, so that a folder renamed away or swapped for a link
// while the walk runs does not steer it: no link is followed by these.

// Opens the sub-folder `name` of the folder open on `folderFd` for reading;
// a link there (to a folder or not) is refused like anything else that is no
// folder (ENOTDIR). An invalid descriptor with errno set on failure.
UniqueFd OpenFolderAt(int folderFd, const std::string& name);

// OpenFolderAt after making the sub-folder with `mode` when nothing has its
// name: an existing folder is used as it is, a link or a file is refused.
UniqueFd MakeFolderAt(int folderFd, const std::string& name, mode_t mode);

// MakeFolderAt for each element of the clean relative path `relative` in turn,
// from the folder open on `folderFd`: the last folder, made with every missing
// one above it. "." and ".." elements are refused (EACCES): the walk never
// leaves the folder it starts from. An empty path opens that folder again.
UniqueFd MkdirAllAt(int folderFd, std::string_view relative, mode_t mode);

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
// The same for the entry `name` of the folder open on `folderFd`: the first of
// `name` and its numbered forms that nothing in that folder has, looked up in
// that folder and never through a path.
std::string FreeNameAt(int folderFd, const std::string& name);

// Renames `from` to `to` unless `to` exists: 0 when done, else an errno
// (EEXIST when the name is taken). Where the file system has no such rename,
// a hard link and an unlink claim the name for anything but a folder; when
// that cannot be used either, the rename's own errno is answered.
int RenameNoReplace(const std::string& from, const std::string& to);
// The same for the entry `from` of the folder open on `fromFolder` and the
// name `to` in the folder open on `toFolder`.
int RenameNoReplaceAt(int fromFolder, const std::string& from, int toFolder, const std::string& to);
// Moves the entry `from` of the folder open on `fromFolder` into the folder
// open on `toFolder` under the first free name made from `wanted`
// (FreeNameAt), claimed by RenameNoReplaceAt: when another takes that name
// first, the next free one is tried, so nothing is ever replaced. The name
// taken, or empty with errno set (the rename's) when the entry can't be moved.
std::string RenameToFreeNameAt(int fromFolder, const std::string& from, int toFolder, const std::string& wanted);

// Every temporary sibling the server and its tools write (conversion copies,
// the container's output, uploads and copies where the file system has no
// unnamed files) is named this text followed by a UUID, and lies in the
// folder of the file it is to replace, so that the final rename stays on one
// file system. Clients may not use such names (vesk::ServerTemporaryName).
inline constexpr std::string_view TemporarySiblingPrefix = ".vorn-tmp-";

// A fresh name for a temporary sibling of `target`: its folder (the working
// folder for a bare name), TemporarySiblingPrefix and a new UUID. The name is
// recorded (RecordTemporariesUnder) before it is answered, so the caller
// that makes the file calls ForgetTemporarySibling once it has renamed or
// removed it.
std::string TemporarySiblingPath(const std::string& target);

// Whether `name` is that of a temporary sibling (vesk::ServerTemporaryName).
bool TemporarySiblingName(std::string_view name);

// Leftovers are known by record, never by name alone: a client's file that
// happens to carry such a name (one made before names were refused) is never
// taken for one. Each process that records keeps its own folder below
// `base` ("<pid>-<uuid>"), locked for its life, with one record per sibling
// it may leave, written before the sibling is made and removed once it is
// renamed or removed. Without a call, or when the folder cannot be made
// (then an error), nothing is recorded and nothing a crash leaves is swept.
Error RecordTemporariesUnder(const std::string& base);
// Drops the record of the sibling at `path` (TemporarySiblingPath's answer).
void ForgetTemporarySibling(const std::string& path);

// Removes the siblings that the records below `base` name, of processes that
// have ended only (a running one holds its folder's lock): each regular file
// whose name is still a temporary sibling's, whatever its age, unless
// `mayRemove` refuses its path (a frozen folder); a refused one keeps its
// record for a later sweep. Links are never followed. Returns how many went.
size_t RemoveRecordedTemporaries(const std::string& base,
                                 const std::function<bool(const std::string& path)>& mayRemove = {});

// A fresh folder of this process alone (mode 0700), for work no client may
// see or name, such as the private copy a converter works on: it is made in
// this process's records folder, so whatever a crash leaves in it goes with
// those records at the next sweep. The caller removes it when done
// (RemoveDirectory). `prefix` starts its name. Fails while nothing is
// recorded (RecordTemporariesUnder).
Result<std::string> MakeWorkFolder(std::string_view prefix);

// The output of a write that makes or replaces the entry `name` of a folder
// held open by a descriptor, whole or not at all: nothing is looked up by path
// again, so the file lands in that folder whatever its path has become. The
// content goes into an unnamed file of the folder (O_TMPFILE) that commit()
// links in; a replacing commit links it under a temporary sibling's name and
// renames that over the entry. Where the file system has no unnamed files, a
// temporary sibling is made at once instead. Every way out but a commit
// leaves nothing behind (a crash at most a temporary sibling, which the sweep
// knows), so a reader sees the old entry or the whole new file, never a part.
class TemporaryEntry {
public:
    TemporaryEntry() = default;
    ~TemporaryEntry();
    TemporaryEntry(const TemporaryEntry&) = delete;
    TemporaryEntry& operator=(const TemporaryEntry&) = delete;

    // Creates the output for reading and writing with `mode` (less the umask)
    // in the folder open on `folderFd` (kept open by a descriptor of its own);
    // 0 when done, else an errno.
    int create(int folderFd, const std::string& name, mode_t mode);
    // The same, always as a temporary sibling (for a writer that needs its name).
    int createNamed(int folderFd, const std::string& name, mode_t mode);

    int fd() const { return fd_.get(); }
    // The folder it lands in (its own descriptor) and the entry's name there.
    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    // The temporary sibling's name in the folder; empty for an unnamed file.
    const std::string& siblingName() const { return sibling_; }

    // Flushes the content to the disk and puts it under the name: over
    // whatever is there when `replace` (a link is replaced, never written
    // through), else only while the name is free (EEXIST when it is taken).
    // The folder is flushed after. 0 when done, else an errno; what was not
    // put under the name is removed. With `flush` false nothing is flushed:
    // for a writer of many files that flushes them together afterwards and
    // takes none of them for done before.
    int commit(bool replace, bool flush = true);

private:
    int createSibling(mode_t mode);
    int linkUnnamed(const std::string& name);
    int linkSibling();

    UniqueFd folder_;
    std::string name_;
    std::string sibling_;
    UniqueFd fd_;
};

// The output of a write that replaces a file named by its path: a
// TemporaryEntry in the target's folder, always a temporary sibling so that it
// has a path to show.
class TemporarySibling {
public:
    TemporarySibling() = default;
    TemporarySibling(const TemporarySibling&) = delete;
    TemporarySibling& operator=(const TemporarySibling&) = delete;

    // Creates the sibling for reading and writing with `mode` (less the
    // umask); 0 when done, else an errno.
    int create(const std::string& target, mode_t mode);

    int fd() const { return entry_.fd(); }
    const std::string& path() const { return path_; }

    // TemporaryEntry::commit onto the target in the folder it had at create().
    int commit(bool replace, bool flush = true) { return entry_.commit(replace, flush); }

private:
    std::string path_;
    TemporaryEntry entry_;
};

}  // namespace vesk::files
