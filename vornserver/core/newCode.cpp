/*
 * Draws sequence numbers by calling the stored procedure under one process-wide lock, after
 * choosing a handle that is not inside a caller's transaction.
 */
#include "vornserver/core/newCode.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

std::mutex newCodeSync;

namespace {

const vesk::xsql::DB& drawingHandle(const vesk::xsql::DB& db) {
    switch (db.Type()) {
        case vesk::xsql::dbTypeGeneral:
            return db;
        case vesk::xsql::dbTypeTransaction:
            // A pool that is not set up has another type, so the draw ends in the failure below
            // instead of falling back to the transaction.
            if (common.db.Type() == vesk::xsql::dbTypeGeneral) return common.db;
            break;
        default:
            break;
    }
    throw vesk::Failure(vesk::fail("Can't recognize the database object"));
}

}  // namespace

int64_t NewCode(const vesk::xsql::DB& db, const std::string& name) {
    std::lock_guard lock(newCodeSync);
    int64_t value = 0;
    if (vesk::Error err = drawingHandle(db).QueryRow("call newCode(?)", name).Scan(value)) throw vesk::Failure(err);
    return value;
}

}  // namespace vorn
