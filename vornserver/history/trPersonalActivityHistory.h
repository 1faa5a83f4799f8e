#pragma once
// PAHS: the files the session's user changed in the last days, newest first.

#include "vornserver/history/activityHistoryAnswer.h"

namespace vorn {

class trPersonalActivityHistory : public activityHistoryAnswer {
public:
    bool process(session& s) override;
};

}  // namespace vorn
