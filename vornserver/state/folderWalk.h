#pragma once
// The disk look-ups of the lock and co-authoring operations: what a path is,
// and the entries of one folder in name order, told apart without following
// symbolic links.

#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vorn {

enum class pathKind { missing, file, folder };

// What `path` is, following a link; missing on any failure to read its
// attributes.
pathKind lookUpPath(const std::string& path);
// The same of the entry `name` of the folder open on `folder`.
pathKind lookUpEntryAt(int folder, const std::string& name);

struct folderEntry {
    std::string name;
    bool isFolder = false;  // a real folder; a link to a folder is not one
    bool isLink = false;
};

// The entries of `dir` other than "." and "..", sorted by name byte by byte;
// an unreadable folder is the error.
vesk::Result<std::vector<folderEntry>> readFolderEntries(const std::string& dir);
// The same of the folder open on `folder`, which stays open and usable.
vesk::Result<std::vector<folderEntry>> readFolderEntriesAt(int folder);

// Whether a walk hands the entry at `path` to a file operation: every entry
// that is not a folder, except a link that leads to a folder, so a walk never
// follows a link into a folder (a link loop cannot make it run away).
bool walkAsFile(const folderEntry& entry, const std::string& path);
// The same of an entry of the folder open on `folder`.
bool walkAsFileAt(const folderEntry& entry, int folder);

// The folder a walk goes into: the entry `name` of the folder open on
// `folder`, never through a link (one put in its place since it was listed
// or judged is refused); with AT_FDCWD, the path `name` itself, followed to
// its folder as a path named by a caller always was. An invalid descriptor
// with errno set on failure.
vesk::UniqueFd openWalkedFolder(int folder, const std::string& name);

}  // namespace vorn
