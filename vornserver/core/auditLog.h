#pragma once
// The audit row of logins and logoffs.

#include <string>

namespace vorn {

// Widths of the audit_log columns the values are cut to.
inline constexpr size_t auditOperatorWidth = 20;
inline constexpr size_t auditActionWidth = 20;
inline constexpr size_t auditObjectWidth = 256;

// One row of audit_log at the database's current time, result 1 or 0; nothing
// in kelm_appliance_mode. Each value is cut to its column's width in
// characters, so a long user ID never makes the insert fail. An insert failure
// is raised through checkErr.
void auditLog(const std::string& operatorID, const std::string& action, const std::string& object, bool result);

// `text` as a column of `width` characters of the three-byte utf8 character
// set holds it: invalid bytes and characters beyond U+FFFF become U+FFFD, and
// characters past `width` are left out.
std::string fitColumn(const std::string& text, size_t width);

}  // namespace vorn
