#pragma once
// OAHS: the files recently changed below the folders of the organisations the
// session's user holds a folder permission in (directly or through the user's
// organisation), newest first, each path relative to its organisation's folder.

#include "vornserver/history/activityHistoryAnswer.h"

namespace vorn {

class trOrgActivityHistory : public activityHistoryAnswer {
public:
    // The shared rows with orgID last.
    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
