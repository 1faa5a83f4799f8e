#pragma once
// R905: a dated copy of one revision beside the file, for the client to open.

#include <string>

#include "vesk/database/value.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetRevision : public sessionbase {
public:
    varText path;
    varInt seq;
    varText tempFile;  // the copy's name in the file's folder

    void setVars() override;
    bool process(session& s) override;
};

// The name of a dated copy: "<base>(YYYY-MM-DD hh.mm.ss).<extension>" of the
// file's name and the revision's local time; the base is the name up to its
// last ".", the extension what follows it (both may be empty).
std::string revisionCopyName(const std::string& serverPath, vesk::xsql::TimePoint created);

}  // namespace vorn
