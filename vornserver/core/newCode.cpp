#include "vornserver/startup/newCode.h"

#include "vornserver/startup/common.h"
#include "vornserver/startup/errors.h"

namespace vorn {

std::mutex newCodeSync;

namespace {

const vesk::xsql::DB& drawingHandle(const vesk::xsql::DB& db) {
    switch (db.Type()) {
        case vesk::xsql::dbTypeGeneral:
            return db;
        case vesk::xsql::dbTypeTransaction:
            if (common.db.Type() == vesk::xsql::dbTypeGeneral) return common.db;
            break;
        default:
            break;
    }
    throw Failure(vesk::fail("Can't recognize the database object"));
}

}  // namespace

int64_t NewCode(const vesk::xsql::DB& db, const std::string& name) {
    std::lock_guard lock(newCodeSync);
    int64_t value = 0;
    if (vesk::Error err = drawingHandle(db).QueryRow("call newCode(?)", name).Scan(value)) throw Failure(err);
    return value;
}

}  // namespace vorn
