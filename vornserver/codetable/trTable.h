#pragma once
// The server's code table: every transaction code the protocol defines with
// its type, payload cipher rule, admission in the edition mode, head and the
// factory of its type (none for a type not built yet, so the dispatcher takes
// the code as unknown), together with the login gate. Start-up hands it to the
// listener.

#include <span>

#include "vornserver/protocol/codeTable.h"

namespace vorn {

// The rows, in the table's order.
std::span<trCode> serverTrCodes();

// The rows with the login gate (serverPreLogin).
codeTable serverCodeTable();

}  // namespace vorn
