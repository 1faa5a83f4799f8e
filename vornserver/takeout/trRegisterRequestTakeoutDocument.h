#pragma once
// RTDD: reserves a temporary file of the given size for a document that lies
// on the client's own machine, and answers the ID under which WTDD fills it
// and a takeout request names it. IDs belong to the connection; its end
// removes the files no request has taken.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

// The folder under the archive folder where uploads wait for a request.
inline constexpr const char* takeoutDomesticTempFolder = "domestic_temp";

class trRegisterRequestTakeoutDocument : public sessionbase {
public:
    varInt64 size;
    varInt32 docID;  // 0 unless registered

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
