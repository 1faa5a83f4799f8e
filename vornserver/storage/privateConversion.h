#pragma once
// Office documents made into PDFs with no name in the storage: the converter
// is an outside program that opens what it is given by name and writes
// beside it, so it works on a private copy in a work folder of the server's
// own, never on a path a client could change meanwhile. What it made comes
// back open; the caller puts it where it belongs by descriptor.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vorn {

// The PDF the converter makes of the document open on `document` (a regular
// file the caller has judged), copied under `name` into a work folder: open
// for reading, with no name left anywhere (the work folder is gone when this
// returns). `named` is the document's path in the texts of failures: the
// converter's own ("timeout" at the end of `timeout` seconds), or
// "Can't prepare the conversion of '<named>'. <cause>", or
// "Can't convert '<named>' to PDF" when no PDF was made.
vesk::Result<vesk::UniqueFd> convertPrivately(int document, const std::string& name, const std::string& named,
                                              int64_t timeout);

}  // namespace vorn
