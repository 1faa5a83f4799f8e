#pragma once
// The library's one path module: lexical cleaning and joining, the
// whole-component containment test, the confinement every client-supplied path
// goes through, and a path taken apart into folder, name and extension.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>
#include <sys/types.h>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vesk {

class Path {
public:
    const std::string& normalized() const { return normalizedPath_; }
    bool IsDir() const { return isDir_; }

    std::string Ext() const;           // after the last "." of the name, "" without one
    std::string FileName() const;      // after the last "/"
    std::string FileNameOnly() const;  // the name without its extension and dot
    std::string ParentPath() const;    // before the last "/", "/" without one

private:
    friend Path NewPath(const std::string& path);

    std::string normalizedPath_;
    long posPath_ = -1;
    long posExt_ = -1;
    bool isDir_ = false;
};

Path NewPath(const std::string& path);

// The lexically clean form of a slash-separated path: no empty or "." elements,
// ".." takes back the element before it, a rooted path never climbs above "/";
// "." for an empty result ("a//b/./c/../d" -> "a/b/d").
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with one "/" and cleaned; empty parts are left out
// and two empty parts give "" ("/a/b" + "../c" -> "/a/c", "" + "x" -> "x").
std::string JoinPath(std::string_view dir, std::string_view name);

// True when the clean path `path` is `root` or lies below it, compared by whole
// elements: "/T1" holds "/T1/x" but not "/T10". Both paths must be clean.
bool PathWithin(std::string_view root, std::string_view path);

// Whether `name` is one the server gives its unfinished files (uploads,
// conversions, copies) beside their targets: ".vorn-tmp-" and a UUID in its
// text form (36 characters, dashes at 8, 13, 18 and 23, hex digits elsewhere),
// or a name earlier versions gave them (".upload-" or ".convert-" and a UUID,
// and a container's output beside such a copy, "." + that name + ".tmp" +
// digits). No client may name, make or rename to such a name, and listings
// leave them out: they are the server's alone.
bool ServerTemporaryName(std::string_view name);

// The path that a client names by `clientPath` under the storage root `root`:
// joined and cleaned, refused when ".." runs lead above the root or when the
// part of it that exists leads out of the root through a symbolic link. A
// final element that is a link is followed too (an open would follow it). The
// path itself is returned as named (links left in place): what is stored and
// hashed is the client's spelling. A path holding a NUL byte is refused, and
// so is one with an element that is a ServerTemporaryName.
Result<std::string> ConfinePath(std::string_view root, std::string_view clientPath);

// A path under the storage root as named and as its links really lead.
struct ConfinedPath {
    std::string named;     // as ConfinePath and ConfineFullPath answer it
    std::string resolved;  // as ResolveFullPath answers it (the last element followed)
    std::string entry;     // the same with the last element taken as itself (a link as a link)
    bool found = false;    // every element was there when the path was walked (links followed)
    // The folder that holds the last element of `entry`, opened by the walk
    // beneath the root with no link followed, when no link lay on the way to
    // it; HoldJudged takes it. Invalid otherwise.
    UniqueFd folder;
};

// ConfinePath and the ResolveFullPath of its answer, from one walk: a request
// that judges a path in both forms resolves it once.
// `holdFolder`: the walk opens the folder of the last element (see
// ConfinedPath::folder) for a HoldJudged to come.
Result<ConfinedPath> ConfineAndResolve(std::string_view root, std::string_view clientPath, bool holdFolder = false);

// The same confinement for a full path read from storage (a database row, a
// path another part of the server built): cleaned, and refused unless it is
// `root` or lies below it by whole elements and its existing part does not
// lead out of the root through a symbolic link (nor holds a NUL byte).
// Returns the clean path.
Result<std::string> ConfineFullPath(std::string_view root, std::string_view fullPath);
// ConfineFullPath and ResolveFullPath of the same path, from one walk.
Result<ConfinedPath> ConfineAndResolveFull(std::string_view root, std::string_view fullPath, bool holdFolder = false);

// Where a full path under `root` really leads: every symbolic link on its
// existing part resolved (the last element's too when `followLast`), spelled
// under the clean `root`; the part that does not exist yet is kept as named.
// Refused as ConfineFullPath refuses. Checks that name folders by path (secret
// and frozen folders) judge this form as well, so a link to a folder or to one
// of its ancestors gives no way round them.
Result<std::string> ResolveFullPath(std::string_view root, std::string_view fullPath, bool followLast = true);

// ResolveFullPath for many full paths under one root that share their folders
// (the hits of a search): each folder is walked once and kept, so a path below
// it costs only its last element. Answers and refusals are ResolveFullPath's;
// what it kept is not looked at again, so use one only while the tree stands.
struct RootHold;

class PathResolver {
public:
    explicit PathResolver(std::string_view root);
    ~PathResolver();
    PathResolver(const PathResolver&) = delete;
    PathResolver& operator=(const PathResolver&) = delete;
    Result<std::string> Resolve(std::string_view fullPath, bool followLast = true);
    // The same, last element followed, for an entry whose own status (lstat)
    // the caller has just taken: the last step takes it instead of looking again.
    Result<std::string> Resolve(std::string_view fullPath, const struct stat& own);
    // The entry's own status (lstat: a link as a link), looked at in its
    // folder opened from the held root with no link followed, so that a
    // folder turned into a link meanwhile leads the look nowhere else. A path
    // whose folders do go through a link is looked at where they lead (its
    // folder resolved as ResolveFullPath does, then opened the same way).
    // `real` is then where the entry looked at lies, spelled under the clean
    // root: the form to judge, with no need to resolve the path again (a link
    // entry still leads where it leads). 0, or -1 with errno set (EACCES for a
    // path outside the root or led out of it). Safe to call from several
    // tasks at once; it uses nothing the walks of Resolve keep.
    int LookEntry(std::string_view fullPath, struct stat& own, std::string& real) const;

    // Where a walk below the root has got to (internal to the module).
    struct Point {
        std::string real;    // the existing part, every link on it resolved
        std::string tail;    // what lies beyond it, as named
        bool beyond = false;  // the existing part has ended
        int refused = 0;      // why the walk was refused, 0 while it goes on
    };

private:
    // Kept folders are found by a view of the path that names them.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Result<std::string> resolve(std::string_view fullPath, bool followLast, const struct stat* own);
    const Point& folder(std::string_view cleanFolder);  // only with the root held

    std::string given_;
    std::string root_;                     // clean
    std::shared_ptr<const RootHold> held_;  // none when the root cannot be resolved
    std::unordered_map<std::string, Point, NameHash, std::equal_to<>> folders_;
};

// Opens a full path under `root` where it really leads (ResolveFullPath),
// then walks that form from the root with no link followed, so a link put in
// place of the file or of a folder on its way after it was first opened is
// refused, not followed out of the storage. An invalid descriptor with errno
// set on failure (EACCES for a path that leads out of the root or loops).
UniqueFd OpenBeneath(std::string_view root, std::string_view fullPath, int flags, mode_t mode = 0);
// The second half of OpenBeneath, for a path already in its resolved form
// (ResolveFullPath, or ConfinedPath::resolved): walked from the root with no
// link followed and nothing below the root left.
UniqueFd OpenResolvedBeneath(std::string_view root, std::string_view resolvedPath, int flags, mode_t mode = 0);

// A path below the storage root held by descriptors: the folder that holds
// its last element, opened with no link followed on the way, and the
// element's name in it. A route judges `real` and then acts only through
// `folder` (openat, mkdirat, unlinkat, renameat2 with `name`), so the effect
// lands on the object judged, whatever becomes of the names meanwhile: a
// folder on the path turned into a link is not followed, a folder moved away
// is still the one acted in.
struct HeldPath {
    UniqueFd folder;   // O_PATH; the root itself for the root
    std::string name;  // "." for the root itself
    std::string real;  // where folder/name lies, spelled under the clean root

    // openat(folder, name) with the last element never followed (a link put
    // in the entry's place is refused with ELOOP).
    UniqueFd OpenEntry(int flags, mode_t mode = 0) const;
    // fstatat of the entry as itself; -1 with errno on failure.
    int StatEntry(struct stat& st) const;
    // A name that reaches the entry through `folder` ("/proc/self/fd/N/name"),
    // for an interface that takes names: only the last element is looked up
    // anew, in the folder held. Valid while this lives.
    std::string Through() const;
};

// Holds a path given in its resolved form (ResolveFullPath, or
// ConfinedPath::resolved / ::entry): its folder is opened beneath the root
// with no link followed and `real` is read back from that descriptor, so it
// tells where the folder really is now, which may differ from the form given
// when a folder on the way was moved since it was resolved. Fails with errno
// set (ENOENT for a missing folder, ELOOP for a link on the way, EACCES
// outside the root).
Result<HeldPath> HoldResolved(std::string_view root, std::string_view resolvedPath);
// HoldResolved of a form a decision has just judged: refused with EACCES
// when the folder lies elsewhere by now (moved since it was judged), so the
// effect goes to what was judged or nowhere.
Result<HeldPath> HoldJudged(std::string_view root, std::string_view judgedPath);
// HoldJudged of `judgedPath`, one of the forms of `confined`, through the
// folder its walk opened when that folder holds the path's last element:
// the descriptor is the folder the walk found where the decision judged it,
// so it is neither opened nor looked up again. The folder is taken out of
// `confined`; without it, HoldJudged above.
Result<HeldPath> HoldJudged(std::string_view root, ConfinedPath& confined, std::string_view judgedPath);

// Where the file open on `fd` lies now, spelled under the clean `root`, links
// resolved: the form to judge a descriptor by, whatever the name it was opened
// under has become since. Refused when it lies outside the root.
Result<std::string> OpenedPath(std::string_view root, int fd);

}  // namespace vesk
