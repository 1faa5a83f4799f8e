#pragma once
// The appliance's disks and partitions as its device folder names them.

#include <cctype>
#include <string>

namespace vorn {

// A disk or one of its partitions ("sdb", "sdb1").
inline bool isDiskName(const std::string& name) { return name.starts_with("sd"); }

// A partition (sdb1), as opposed to a whole disk (sdb).
inline bool isPartitionName(const std::string& name) {
    return isDiskName(name) && std::isdigit(static_cast<unsigned char>(name.back()));
}

}  // namespace vorn
