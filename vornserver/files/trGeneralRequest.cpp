#include "vornserver/files/trGeneralRequest.h"

#include "vornserver/files/processRequest.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trGeneralRequest::setVars() {
    sessionbase::setVars();
    req.push_back(&command);
    req.push_back(&instanceID);
    req.push_back(&param);
    res.push_back(&response);
}

bool trGeneralRequest::process(session& s) {
    // The parameters are read by the job: a job that fails later was still
    // started successfully.
    if (!startProcessRequest(newProcessRequest(s.userID, s.corporationID, s.folderID, s.orgID, s.clientAddress,
                                               command.v, instanceID.v, param.v)))
        return failErr(s, "Can't recognize the command");
    response.v.clear();
    return succeed();
}

}  // namespace vorn
