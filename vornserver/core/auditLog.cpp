#include "vornserver/core/auditLog.h"

#include <algorithm>

#include "vesk/base/utf8.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

std::string fitColumn(const std::string& text, size_t width) {
    // Most values (IDs, addresses, most paths) are ASCII within the width,
    // and every file action fits several: they are taken as they are.
    if (text.size() <= width &&
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return text;
    }
    std::string out;
    size_t count = 0;
    vesk::utf8::forEach(text, [&](char32_t c) {
        if (count == width) return;
        vesk::utf8::append(out, c > 0xFFFF ? vesk::utf8::kReplacement : c);
        ++count;
    });
    return out;
}

void auditLog(const std::string& operatorID, const std::string& action, const std::string& object, bool result) {
    if (common.VornServerInfo.ServerInfo.KelmApplianceMode) return;
    checkErr(common.db
                 .Exec("insert into audit_log(operator, action, action_object, result, performed_at) values(?, ?, ?, "
                       "?, now())",
                       fitColumn(operatorID, auditOperatorWidth), fitColumn(action, auditActionWidth),
                       fitColumn(object, auditObjectWidth), result ? 1 : 0)
                 .err);
}

}  // namespace vorn
