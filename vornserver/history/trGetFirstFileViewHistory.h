#pragma once
// FVH1: the first reader of the view history that the last FH01 built (most
// reads first), restarting the reader cursor.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trGetFirstFileViewHistory : public base {
public:
    varBool result;
    varText resultText;
    varBool exists;
    varText userID;
    varText userName;
    varText date;
    varInt32 hits;

    void setVars() override;
    bool process(session& s) override;

protected:
    // The session's reader at its cursor, moving the cursor on; with none
    // left, result and exists "0", `noneText` and empty fields.
    bool answerNext(session& s, const char* noneText);
};

}  // namespace vorn
