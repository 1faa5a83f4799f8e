/*
 * Answers with the total and used bytes of the file system under the configured service path,
 * copying one PathSizes result into the two reply fields; the session plays no part.
 */
#include "vornserver/attributes/trGetStorageSize.h"

#include "vesk/command/command.h"
#include "vornserver/core/common.h"

namespace vorn {

void trGetStorageSize::setVars() {
    sessionbase::setVars();
    res.push_back(&size);
    res.push_back(&usedSize);
}

bool trGetStorageSize::process(session&) {
    // A failing df answers 0 and 0.
    const vesk::command::DiskSizes sizes = vesk::command::PathSizes(common.VornServerInfo.ServerInfo.ServicePath);
    size.v = sizes.total;
    usedSize.v = sizes.used;
    return succeed();
}

}  // namespace vorn
