#pragma once
// MSP1: the secure-mode agent's inquiries, a JSON command answered in JSON:
// the surveillance programs, the surveillance policy (made with its defaults
// when there is none) and whether a machine is in installation mode.

#include <string>

#include "vornserver/protocol/tr.h"

namespace vorn {

class trManipulateSurveillanceProgram : public base {
public:
    varText reqParam;
    varBool result;
    varText resultText;
    varText resParam;

    void setVars() override;
    bool process(session& s) override;

    void inquiry();
    void inquiryPolicy();
    void inquiryInstallationMode(const std::string& mac);
    void fail(const std::string& message);
};

// A database date and time ("YYYY-MM-DD hh:mm:ss[.ffffff]", the server's
// local time) as the agent reads it: "2019-07-01 09:30:00 +0000 UTC", the
// fraction only when it is not zero (trailing zeros dropped), then the local
// zone's offset and abbreviation at that time; "" for an empty text.
std::string surveillanceTimeText(const std::string& dbText);

}  // namespace vorn
