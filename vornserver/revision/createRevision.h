#pragma once
// Making a revision: a whole copy of a stored file's current content in the
// revision folder, with its revision_info row, unless the content equals the
// file's newest revision.

#include <string>

#include "vesk/util/path.h"

namespace vorn {

// The revision number made (1 or more); -1 when the content equals the newest
// revision's and nothing was made; 0 when the copy or the row failed (nothing
// is left behind then). `physicalPath` is the server path; `silenceOnLog`
// keeps the two failure lines out of the error log. Runs under revisionSync;
// a database failure other than the insert is raised through checkErr.
int createRevision(const std::string& userID, const std::string& physicalPath, bool silenceOnLog,
                   const std::string& comment);
// The same of the file `held` holds where a request judged it: it is opened
// there once, and that open file is digested and copied. `physicalPath` is
// the path as named, which the row keeps and the logs show.
int createRevision(const std::string& userID, const vesk::HeldPath& held, const std::string& physicalPath,
                   bool silenceOnLog, const std::string& comment);

// The digest revisions are compared by: RIPEMD-160 when file_hash_algorithm is
// exactly "RMD160", SHA-256 otherwise; lower-case hex, "" for a file that
// cannot be read.
std::string revisionDigest(const std::string& file);
// The same of the file open on `fd` (read from its start).
std::string revisionDigest(int fd);

}  // namespace vorn
