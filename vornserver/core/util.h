#pragma once
// Process-wide helpers of the server: the path hash, the lower-casing the
// server compares names with, the on-disk spelling of a path and the server's
// temporary folder.

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vorn {

// The path hash stored in the `hash` columns; the library's StringHash, so the
// two can never disagree.
uint32_t stringHash(std::string_view text);

// `text` lower-cased code point by code point with the simple Unicode mapping;
// an invalid UTF-8 byte becomes U+FFFD.
std::string lowerText(std::string_view text);

// `path` itself when it exists; otherwise the path whose last element is the
// first entry of the parent folder (in byte order) that equals that element
// without regard to case; `path` unchanged when nothing matches. Only the last
// element is matched loosely, the folders above it must be spelled exactly.
//
// A path that does not exist (every new file) needs the folder's names; they
// are kept for the folders looked in lately and used again while the folder's
// change stamp (inode, change and modification times) is the one they were
// read under, so filling a folder with many new files does not list it once
// per file (the server enters the names it makes itself: enteredName). On a
// file system with coarse time stamps, a change made by another writer within
// the same tick as the last look can hide behind the stamp until the folder
// has been quiet for a few seconds; file systems with fine-grained change
// times (ext4, xfs, btrfs, tmpfs on current kernels) show every change.
// `knownMissing`: the caller has just found `path` missing as named, so it is
// not looked at again. `folder`: the folder of the last element, held open by
// the caller (where it judged the path), or -1; held, it is looked at by its
// descriptor instead of by name.
std::string caseSensitivePath(const std::string& path, bool knownMissing = false, int folder = -1);

// Whether the names kept for the folder of `path` are those of the folder as
// it stands; ask right before making `path`, and call enteredName(path) after
// making it only when this said true. `folder` as for caseSensitivePath.
bool folderNamesCurrent(const std::string& path, int folder = -1);
// `path` was just made by this server: its name joins the kept names of its
// folder, which then stand for the folder as it is after the change.
void enteredName(const std::string& path, int folder = -1);

// The server's temporary folder (temp_path), made when missing: outside the
// storage and readable by the server alone, so no client can name or swap
// what lies in it. Downloads' private copies, uploads and the copies a
// conversion works on live there.
vesk::Result<std::string> serverTempFolder();

// The folder below which the server and its offline tool record the temporary
// siblings they make (vesk::files::RecordTemporariesUnder), so that the next
// run removes what a crash left, and nothing else: "temporaries" in the
// server's temporary folder, made when missing.
vesk::Result<std::string> temporaryRecordsFolder();

}  // namespace vorn
