#pragma once
// The one access decision for a path a client names, whatever door it comes
// through (a wire transaction, a web route, a job): whether the user may read
// it, write it, or remove it for good, judged by the secret folders of the
// user's organisation, the frozen folders and the native WORM store of the
// edition mode, and the holds and locks of other users, on the path as named
// and as its links really lead.
//
// The path is a full server path that has been confined under the storage
// root already; confinement alone admits far more than a user may touch.

#include <functional>
#include <string>

#include "vesk/util/path.h"

namespace vorn {

// Whom a path is judged for.
struct pathUser {
    std::string orgID;
    std::string userID;
};

// What is done with the path.
enum class pathUse {
    read,       // its status or content is read
    readTree,   // a folder is read with everything below it (a copy source)
    write,      // it is created or its content replaced
    writeTree,  // a tree is written into it (a folder copied onto it)
    remove,     // it is removed for good, as a delete would remove it
};

// Why a path is refused; `none` admits it.
enum class pathRefusal {
    none,
    inaccessible,  // a secret folder the user is not let into (or a tree holding one)
    secret,        // removal of a secret folder, or of anything in one
    worm,          // the native WORM store keeps what is written
    frozen,        // a frozen folder, or (tree and removal) a folder holding one
    held,          // another user holds the path, or a path below it
    locked,        // another user's lock on the path, or any lock below it
};

// Judges `path` for `who` and `use`. Reading asks only whether the user may
// enter the path (and, for a tree, every secret folder below it); writing and
// removal ask the rest too, in the order the wire's delete asks them.
pathRefusal judgePath(const pathUser& who, const std::string& path, pathUse use);
// The same judgement with the path's resolved form given: what vesk::ResolveFullPath
// (or a vesk::PathResolver) answered for it under the storage root, last element
// followed. For callers that judge many paths and resolve them together.
// A removal takes its entry's form instead (the last element as itself:
// vesk::ConfinedPath::entry, or the vesk::HeldPath::real of the entry held),
// so that it is judged where the entry it removes lies.
pathRefusal judgePath(const pathUser& who, const std::string& path, pathUse use, const std::string& resolved);

// The text the wire answers a refused write with: the open's texts for a
// secret folder, the WORM store and a hold, the write's for a frozen folder,
// the copy job's for a lock; the path in it cut as a log line shows it.
std::string refusalText(pathRefusal why, const std::string& path);

// Hands `fn` every file below the folder `folder` (a link as a file, never
// entered) that `who` may access, leaving out every entry, and everything
// below one, that the user may not access: what a folder's lock or mark
// reaches for that user.
void forEachAccessibleFile(const pathUser& who, const std::string& folder,
                           const std::function<void(const std::string& file)>& fn);
// The same of the folder `held` holds where a decision judged it, named
// `folder`: walked from that hold by descriptors with no link followed, never
// through a path, each entry judged as named below `folder` and where it lies
// now. `fn` is also given the file's folder, open, and its name there, so
// that what it does to the file is done where the file was judged.
using heldFile = std::function<void(int folder, const std::string& name, const std::string& file)>;
void forEachAccessibleFile(const pathUser& who, const vesk::HeldPath& held, const std::string& folder,
                           const heldFile& fn);

}  // namespace vorn
