#pragma once
// File-tree helpers that the file operations share: removal of a folder tree,
// moving and copying a file or a tree, a conflict-free name and the
// same-parent test. They work on full server paths, take no locks and check no
// policy: the calling operation has done its checks already and writes its own
// file-action rows.
//
// No walk follows a symbolic link: a link is removed, renamed or recreated as
// a link and its target is never touched, so a link loop or a link leading out
// of the storage cannot make a walk run away. A copy or move refuses a
// destination under the storage root that leads out of it through a link.

#include <cstddef>
#include <string>

#include "vesk/base/error.h"

namespace vorn {

// Progress of a long copy (a general request's copy job); a caller may pass none.
class notifyInterface {
public:
    virtual ~notifyInterface() = default;
    // One regular file has been copied completely; copyFile passes true.
    virtual void notify(const std::string& sourcePath, const std::string& destPath, bool convertPath) = 0;
    // copyFile was called with an empty path: code 2, "Source path or a
    // destination path are wrong".
    virtual void notifyError(const std::string& sourcePath, const std::string& destPath, int code,
                             const std::string& message) = 0;
};

// The one buffer a file copy moves its data through.
inline constexpr size_t copyBlockSize = 8092;

// Removes a folder and everything below it, entries in byte order of their
// names; true when the folder itself is gone. Each removed file (or link)
// counts once in "Delete a file" and gets a deleteDoc notification of its own.
// False for an empty path, a path that is no folder (a link to one included)
// or cannot be listed, and at the first entry that cannot be removed (logged);
// what was removed stays removed.
bool removeDirectory(const std::string& path);

// Moves a file or a folder to `destPath`, which names the moved item itself.
// A file (or link) is renamed in one step, replacing a file at the
// destination, and the search index learns the new name; a folder is merged
// into the destination folder entry by entry, then the emptied source folder
// is removed. Unless `silenceMove`, the revision rows follow the move.
// False when the source does not exist, a rename fails (entries moved before
// stay moved), or a folder would move into itself or below itself (then
// nothing moves). A folder that cannot be listed, made or removed is raised
// through checkErr.
bool moveFile(const std::string& sourcePath, const std::string& destPath, bool silenceMove);

// Moves a file or a folder into a trash under the first free name made from
// `wanted` (vesk::files::FileName4Conflict), claiming the name atomically:
// the rename never replaces, and a folder moves whole. When another request
// takes the name first, the next free name is tried, so two moves never share
// one name or merge. On a file system without such a rename, or across file
// systems, the name is claimed by making it first. The revision rows follow.
// The name taken, or empty when the move failed (the source left in place,
// unless a folder move across file systems stopped half-way).
std::string moveToFreeName(const std::string& sourcePath, const std::string& wanted);

// Copies a file, or a folder tree, to `destPath` in blocks of copyBlockSize.
// Each file is written into a temporary sibling of its destination, flushed
// to the disk and renamed over it, so a reader, a racing copy or a crash sees
// the old destination file or the whole new one, never a part. Links are
// recreated as links. Every call, each one for an entry of a folder included,
// ends with a pause of 10 ms through vesk::Clock. With real-time indexing on,
// each regular file copied, alone or in a folder, is indexed (folders and
// links are not). Permissions, owners and times are not copied.
// False for an empty path (then notifyError), a missing source, a destination
// that is the source (same device and inode) or lies inside the source
// folder (refused before anything is written), a destination file that is a
// link or a folder, a file that is neither regular, folder nor link, and any
// read, write or open failure; the entries of a folder copied before a
// failure stay.
bool copyFile(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify);

// copyFile of one regular file onto a name that must be free: false, with
// nothing put there, when something has the name, also when it was taken
// while the copy ran.
bool copyFileNoReplace(const std::string& sourcePath, const std::string& destPath);

// With a "/" in both paths: whether the parts before their last "/" are
// equal; otherwise whether the paths are identical.
bool compareParentPath(const std::string& path1, const std::string& path2);

}  // namespace vorn
