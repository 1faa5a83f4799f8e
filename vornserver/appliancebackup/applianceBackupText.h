#pragma once
// What the backup, restore and reset transactions share beside the appliance
// transactions' head checks (applianceUsers.h): their answer texts and the
// settings the device watcher keeps (kelmApplianceUSB.h).

#include "vornserver/appliance/kelmApplianceUSB.h"

namespace vorn {

namespace applianceBackupText {
inline constexpr const char* stillWorking = "2:Previous backing up process still working";
inline constexpr const char* noBackupStorage = "6:There is no backup storage";
// A full stop after the number, as clients have always been sent it.
inline constexpr const char* noRestoreStorage = "6.There is no restore storage";
}  // namespace applianceBackupText

}  // namespace vorn
