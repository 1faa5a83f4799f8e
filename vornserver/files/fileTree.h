#pragma once
// File-tree helpers that the file operations share. They work on full server
// paths, take no locks and check no policy: the calling operation has done
// its checks already.

#include <string>

#include "vesk/base/error.h"

namespace vorn {

// The first of `testPath` itself and "<folder>/<name>(n)<ext>" for n = 1, 2, ...
// at which nothing exists (a dangling link counts as something). The extension
// runs from the last "." of the last element, dot included; a name ending in
// "." has none and loses that dot. One trailing "/" is ignored. Fails only for
// an empty path ("The testPath value is empty").
vesk::Result<std::string> fileName4Conflict(const std::string& testPath);

}  // namespace vorn
