#include "vornserver/core/common.h"

#include "vesk/crypto/hash.h"
#include "vornserver/core/errors.h"

namespace vorn {

commonRecord common;

namespace {

void registerStatistics(vesk::statistic::Statistic& stat) {
    for (const char* name : {statNames::ConnectsOfClient, statNames::ClientSessions, statNames::WebSessions,
                             statNames::FolderSizeThreads, statNames::OpenFiles}) {
        stat.AddSimpleAttribute(name);
    }
    for (const char* name : {statNames::ReadAFile, statNames::WriteAFile, statNames::CreateAFile,
                             statNames::DeleteAFile, statNames::LockAFile, statNames::UnlockTheFile,
                             statNames::CollectAFile}) {
        stat.AddAttribute(name, 60);
    }
    for (const char* name : {statNames::ClientAddressList, statNames::OpenFileList}) stat.AddSimpleAttribute(name);
}

}  // namespace

void initCommon() {
    common.clientVersion = "1.3";
    {
        std::lock_guard lock(common.loginFailsSync);
        common.loginFails.clear();
    }
    {
        std::lock_guard lock(common.syncInstantAccessMode);
        common.instantAccessModeProcesses.clear();
        common.instantAccessModeHandles.clear();
    }
    common.stat = vesk::statistic::NewStatistic();
    common.xattrNamespaces = {"com.apple"};
    registerStatistics(*common.stat);
    common.basicTRs = {"G101", "MAC5", "G102", "F101", "F102", "F103", "S102", "UTIM", "G103", "O101",
                       "C102", "C101", "R101", "W101", "C201", "S103", "TRCT", "ACCS", "CHMD", "CHOW",
                       "I101", "D101", "M101", "L100", "MGSS", "RCID", "L901", "LP01", "LP02", "PTSW"};
    common.wendalTRs = {"MSMM", "MFF1", "MMF1", "MIFF", "MIAF", "MAFF",
                        "GSK1", "MSSM", "MSFF", "MRFF", "MSNW", "MSRW"};
}

void loadSurveillancePrograms() {
    common.surveillancePrograms.clear();
    auto [rows, err] =
        common.db.Query("select image_name, upper(image_name) from surveillance_program_master where type = 1");
    checkErr(err);
    while (rows.Next()) common.surveillancePrograms[vesk::StringHash(rows.StringAt(1))] = rows.StringAt(0);
}

}  // namespace vorn
