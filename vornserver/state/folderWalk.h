#pragma once
// The disk look-ups of the lock and co-authoring operations: what a path is,
// and the entries of one folder in name order, told apart without following
// symbolic links.

#include <string>
#include <vector>

#include "vesk/base/error.h"

namespace vorn {

enum class pathKind { missing, file, folder };

// What `path` is, following a link; missing on any failure to read its
// attributes.
pathKind lookUpPath(const std::string& path);

struct folderEntry {
    std::string name;
    bool isFolder = false;  // a real folder; a link to a folder is not one
    bool isLink = false;
};

// The entries of `dir` other than "." and "..", sorted by name byte by byte;
// an unreadable folder is the error.
vesk::Result<std::vector<folderEntry>> readFolderEntries(const std::string& dir);

// Whether a walk hands the entry at `path` to a file operation: every entry
// that is not a folder, except a link that leads to a folder, so a walk never
// follows a link into a folder (a link loop cannot make it run away).
bool walkAsFile(const folderEntry& entry, const std::string& path);

}  // namespace vorn
