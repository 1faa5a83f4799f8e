/*
 * Answers a truncate request by handing path and length to setEndOfFile with its own refusal
 * texts, and turns the answer into a numeric result.
 */
#include "vornserver/files/trTruncate.h"

#include "vornserver/files/trSetEndOfFile.h"

namespace vorn {
namespace {

// Filled by position: worm, frozen, readonly, failed. The last one takes path, length and error in
// that order.
const endOfFileTexts truncateTexts = {
    "Requested truncates the file '%s' rejected because of the server running as Native WORM mode",
    "Requested truncates the file '%s' rejected because of the folder where the place consists the file has been "
    "frozen",
    "Requested truncates the file '%s' but the drive type is READONLY, so the request has been denied",
    "Truncated file '%s', desired size is %d bytes. error: %s",
};

}  // namespace

void trTruncate::setVars() {
    sessionbase::setVars();
    req = {&path, &offset};
    res.push_back(&resultValue);
}

bool trTruncate::process(session& s) {
    resultValue.v = 0;
    if (path.v.empty()) {
        return refuse("Invalid request");
    }
    // From here on a refusal answers -1, while the empty path above keeps 0.
    resultValue.v = -1;
    const endOfFileAnswer a = setEndOfFile(s, path.v, static_cast<uint64_t>(offset.v), truncateTexts);
    if (a.invalid) {
        return refuse("Invalid request");
    }
    if (a.err) return failEx(a.level, s, "%s", a.err.text());
    resultValue.v = 0;
    succeed();
    return true;
}

}  // namespace vorn
