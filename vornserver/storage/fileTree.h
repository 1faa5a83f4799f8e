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
//
// Every walk holds what it works on by descriptors: it starts from the folder
// holding the path it was given (holdEntry) and reaches each entry relative to
// its folder, so that a folder renamed away or swapped for a link while the
// walk runs cannot steer it elsewhere: it goes on in the folder it opened, or
// refuses. A link that sits in a destination is never written through: a
// file whose destination is a link, and a folder whose destination is a link
// or a file, are refused. The paths given only name entries in logs,
// notifications, the search index and revision rows.

#include <cstddef>
#include <functional>
#include <string>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"
#include "vesk/util/path.h"

namespace vorn {

// The folder that holds an entry, open, and the entry's name in it: where a
// walk starts, so that nothing after is looked up by path again.
struct heldEntry {
    vesk::UniqueFd folder;  // invalid when the entry could not be held
    std::string name;
    bool outside = false;  // refused: the path leads out of the storage root
    int error = 0;         // why it could not be held (an errno)

    explicit operator bool() const { return static_cast<bool>(folder); }
};

// Opens the folder holding `path`. Below the storage root (service_path) the
// path is taken where its links lead (vesk::ResolveFullPath, the entry itself
// taken as itself) and that folder is opened beneath the root with no link
// followed, so that one swapped for a link since is refused; a path that
// leads out of the root, or the root itself, is refused (`outside`). Outside
// the root (the server's own folders) the folder is opened as named. With
// `makeFolders`, the missing folders above the entry are made (0766).
heldEntry holdEntry(const std::string& path, bool makeFolders = false);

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
    // Puts a copied file under its name by running `commit`: the copy's last
    // chance to judge the destination again, at the moment it is replaced
    // (a job holds it as an open for writing would meanwhile). False, and
    // the destination left as it is, when it may not be replaced now.
    virtual bool commitCopy(const std::string& /*destPath*/, const std::function<bool()>& commit) { return commit(); }
};

// The one buffer a file copy moves its data through.
inline constexpr size_t copyBlockSize = 8092;

// Told the path of each file (or link) a removal has removed, right after.
using removedFile = std::function<void(const std::string& path)>;

// Removes a folder and everything below it, entries in byte order of their
// names; true when the folder itself is gone. Each removed file (or link)
// counts once in "Delete a file", gets a deleteDoc notification of its own
// and is told to `removed` when one is given. False for an empty path, a path
// that is no folder (a link to one included) or cannot be listed, and at the
// first entry that cannot be removed (logged); what was removed stays
// removed. A folder whose name was given to something else while it was
// being emptied is not removed (false, logged): a link put there stays.
bool removeDirectory(const std::string& path, const removedFile& removed = {});

// Moves a file or a folder to `destPath`, which names the moved item itself.
// A file (or link) is renamed in one step, replacing a file at the
// destination, and the search index learns the new name; a folder is merged
// into the destination folder entry by entry, then the emptied source folder
// is removed. Unless `silenceMove`, the revision rows follow the move.
// False when the source does not exist, a rename fails (entries moved before
// stay moved), a folder's destination is a link or a file (the entries of a
// merge moved before stay moved), or a folder would move into itself or
// below itself (then nothing moves). A folder that cannot be listed, made or
// removed is raised through checkErr.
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
// The same for an entry its caller holds where it judged it (vesk::HoldJudged,
// the entry as itself): the path is not resolved again.
std::string moveHeldToFreeName(const vesk::HeldPath& from, const std::string& sourcePath, const std::string& wanted);
// The same into the folder open on `toFolder` (a trash folder opened where its
// decision judged it, openJudgedFolder; `toFolderPath` names it): the free
// name made from `wantedName` is sought and claimed in that folder, never
// through its path, so a folder on the path made a link since leads nowhere.
// The full path taken (`toFolderPath` and the name), or empty.
std::string moveHeldToFreeName(const vesk::HeldPath& from, const std::string& sourcePath, int toFolder,
                               const std::string& toFolderPath, const std::string& wantedName);

// The folder `judged` names (the form its decision judged, under the storage
// root), opened with no link followed on its way nor in its place; with
// `make`, it and the folders above it are made first when missing. An invalid
// descriptor, errno set, when it can't be made or opened or a link or a file
// is in the way.
vesk::UniqueFd openJudgedFolder(const std::string& judged, bool make);

// Copies a file, or a folder tree, to `destPath` in blocks of copyBlockSize.
// Each file is written into an unnamed file of its destination's folder
// (vesk::files::TemporaryEntry), flushed to the disk and put over the
// destination in one step, so a reader, a racing copy or a crash sees the
// old destination file or the whole new one, never a part. Links are
// recreated as links. Every call, each one for an entry of a folder included,
// ends with a pause of 10 ms through vesk::Clock. With real-time indexing on,
// each regular file copied, alone or in a folder, is indexed (folders and
// links are not). Permissions, owners and times are not copied.
// False for an empty path (then notifyError), a missing source, a destination
// that is the source (same device and inode) or lies inside the source
// folder (refused before anything is written), a destination file that is a
// link or a folder, a destination folder that is a link or a file, a folder
// that cannot be opened or listed, a file that is neither regular, folder nor
// link, and any read, write or open failure; the entries of a folder copied
// before a failure stay.
bool copyFile(const std::string& sourcePath, const std::string& destPath, notifyInterface* notify);

// copyFile of one regular file onto a name that must be free: false, with
// nothing put there, when something has the name, also when it was taken
// while the copy ran.
bool copyFileNoReplace(const std::string& sourcePath, const std::string& destPath);

// copyFileNoReplace, or with `replace` copyFile, of the regular file open on
// `fd`, read from its start, to the entry `name` of the folder open on
// `folder`: for a caller that has judged and read the very file it copies
// (and the folder it writes in), so nothing is looked up by path. `destPath`
// only names the copy in logs; the copy is not indexed.
bool copyOpenFile(int fd, int folder, const std::string& name, const std::string& destPath, bool replace);

// copyFile, moveFile and removeDirectory of entries their caller holds where
// it judged them (vesk::HoldJudged): the walk starts in the folders held and
// no path is resolved again, so a folder on a path made a link between the
// judgement and the walk leads nowhere. The paths only name the entries (logs,
// notifications, the search index, revision rows). The destination's folder
// must exist.
bool copyHeld(const vesk::HeldPath& from, const std::string& sourcePath, const vesk::HeldPath& to,
              const std::string& destPath, notifyInterface* notify);
bool moveHeld(const vesk::HeldPath& from, const std::string& sourcePath, const vesk::HeldPath& to,
              const std::string& destPath, bool silenceMove);
bool removeHeld(const vesk::HeldPath& held, const std::string& path);

// The entry `entry` names (its judged form under the storage root) held in
// its folder, the folders on its way made first from the root, no link
// followed; an invalid hold when one cannot be made, something other than a
// folder is in the way, or the entry lies outside the storage. For a
// destination that may not have its folder yet: the caller judges `real`.
vesk::HeldPath holdMadeEntry(const std::string& entry);

// With a "/" in both paths: whether the parts before their last "/" are
// equal; otherwise whether the paths are identical.
bool compareParentPath(const std::string& path1, const std::string& path2);

}  // namespace vorn
