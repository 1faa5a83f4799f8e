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

}  // namespace vorn
