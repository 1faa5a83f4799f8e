#pragma once
// Document-to-PDF conversion: the office suite converts the document headless
// under a virtual X server ("xvfb-run libreoffice --headless --convert-to pdf
// --outdir <folder> <document>"), within a time limit after which the
// converter is killed.
//
// Conversions take turns: the virtual display and the office profile are
// shared, so a second conversion waits until the first has ended (its time
// limit counts while it waits). The PDF is made in a fresh hidden folder
// beside the document and only renamed into place once the conversion has
// succeeded in time, so a failed or late conversion never damages an existing
// PDF of that name. All log lines are at trace level.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"

namespace vesk::pdf {

// Converts `target` into a PDF in its own folder (its extension replaced by
// ".pdf", or ".pdf" appended) and returns that path. Fails with "timeout"
// when the converter has not ended within `timeout` seconds; fails when the
// converter cannot start, exits with a failure, mentions an error in its
// output or leaves no PDF behind.
Result<std::string> ConvertSelf(const std::string& target, int64_t timeout);

// The name of the PDF ConvertSelf makes of the document `fileName`: its
// extension (from its last ".") replaced by ".pdf", or ".pdf" appended.
std::string PDFName(const std::string& fileName);

// Kills the office worker (soffice.bin) that converts `targetFile` into the
// folder `targetPath` (exactly as passed after --outdir, trailing "/"
// included), found in the listing of "ps -ef" piped into "grep soffice\.bin".
Error killProcess(const std::string& targetPath, const std::string& targetFile);

}  // namespace vesk::pdf
