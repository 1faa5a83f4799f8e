#pragma once
// What the direct upload and download transactions share: the session's
// upload slot (the target and the unnamed file that the chunks go to), and
// the checks that replacing a stored file must pass.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vesk/base/error.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"

namespace vorn {

class session;

// The largest chunk one download request may ask for.
inline constexpr int32_t directDownloadMaxChunk = 1100000;

// The output of an upload to the entry `held` holds: an unnamed file in its
// folder (vesk::files::TemporaryEntry) with mode 0666 less the umask, which no
// client can name, see or swap, and which nothing outlives but a commit. A
// folder is refused with the system's "Is a directory".
vesk::Error createUploadEntry(const vesk::HeldPath& held, std::unique_ptr<vesk::files::TemporaryEntry>& out);

// Fills the session's upload slot for `target`, held where it was judged,
// with createUploadEntry's output. `declared` is the size DUF1 named.
vesk::Error startDirectUpload(session& s, const std::string& target, const vesk::HeldPath& held, int64_t declared);

// Gives up the session's unfinished upload, if any, and empties the slot;
// the target is never touched.
void dropDirectUpload(session& s);

// Empties the session's download slot (the file DDF1 judged).
void dropDirectDownload(session& s);

// Why the stored file `target` may not be replaced by this session's upload,
// or nothing: a file read-only for the session, locked by another user (unless
// co-authoring) or held for writing by another user. A missing target passes.
std::optional<std::string> replaceRefusal(session& s, const std::string& target);

// The upload in the stored form: a container where the encryption policy
// wants one and the client sent plain content. Another unnamed file of the
// same folder takes the container and replaces `out`; the plain one is dropped.
vesk::Error storedForm(vesk::files::TemporaryEntry& upload, std::unique_ptr<vesk::files::TemporaryEntry>& out);

}  // namespace vorn
