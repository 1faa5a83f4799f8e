#pragma once
// FH01: builds the history of one file from the file-action log, back along
// its renames, moves and copies, together with who read it how often, keeps
// both lists in the session and answers the newest history entry.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trGetFirstFileHistory : public base {
public:
    varText path;  // as the log holds it: relative to the storage root
    varBool result;
    varText resultText;
    varBool exists;
    varText operation;
    varText userID;
    varText userName;
    varText relativePath;
    varText date;

    void setVars() override;
    bool process(session& s) override;

protected:
    // The session's history entry at its cursor, moving the cursor on; with
    // none left, result and exists "0", `noneText` and empty fields.
    bool answerNext(session& s, const char* noneText);
};

}  // namespace vorn
