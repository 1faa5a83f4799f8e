#pragma once
// SC01: the settings of the server that matter to a client, as one JSON
// document.

#include <string>

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetServerConfiguration : public sessionbase {
public:
    varText response;  // the JSON document

    void setVars() override;
    bool process(session& s) override;
};

// The document from the current configuration: keys in ascending order, one
// newline at the end.
std::string serverConfigurationDocument();

}  // namespace vorn
