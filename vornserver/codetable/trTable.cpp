/*
 * Binds each four-character transaction code to the type that handles it, together with its cipher
 * rule, edition rule and head, in one array private to this unit. A row ends in newTr of its type,
 * so the lookup by code yields a factory rather than an object, and each handler's header has to
 * be included here. The rows stand in groups and not in one sorted order, so a binary search over
 * the whole array would miss codes. R905 and R9O5 (letter O) are two different codes. Two
 * functions give the array out: one bare, one joined with the login gate.
 */
#include "vornserver/codetable/trTable.h"

#include "vornserver/appliancebackup/trKelmApplianceBackup.h"
#include "vornserver/appliancebackup/trKelmApplianceBackupStatus.h"
#include "vornserver/appliancebackup/trKelmApplianceReset.h"
#include "vornserver/appliancebackup/trKelmApplianceRestore.h"
#include "vornserver/applianceusers/trKelmApplianceAddUser.h"
#include "vornserver/applianceusers/trKelmApplianceChangePassword.h"
#include "vornserver/applianceusers/trKelmApplianceRemoveUser.h"
#include "vornserver/applianceusers/trKelmApplianceSetAdministrator.h"
#include "vornserver/applianceusers/trKelmApplianceSetUserInfo.h"
#include "vornserver/applianceusers/trKelmApplianceUsersInfo.h"
#include "vornserver/appliancesetup/trKelmApplianceGetGlobalSetup.h"
#include "vornserver/appliancesetup/trKelmApplianceGetReport.h"
#include "vornserver/appliancesetup/trKelmApplianceGlobalSetup.h"
#include "vornserver/appliancesetup/trKelmApplianceMountInfo.h"
#include "vornserver/appliancesetup/trKelmApplianceSetUpdate.h"
#include "vornserver/attributes/trAccess.h"
#include "vornserver/attributes/trChmod.h"
#include "vornserver/attributes/trChown.h"
#include "vornserver/attributes/trGetAttr.h"
#include "vornserver/attributes/trGetFileInformation.h"
#include "vornserver/attributes/trGetMountInfo.h"
#include "vornserver/attributes/trGetSizeInfo.h"
#include "vornserver/attributes/trGetStorageSize.h"
#include "vornserver/attributes/trGetTags.h"
#include "vornserver/attributes/trGetXAttr.h"
#include "vornserver/attributes/trListXAttr.h"
#include "vornserver/attributes/trRemoveXAttr.h"
#include "vornserver/attributes/trResetMountInfo.h"
#include "vornserver/attributes/trSetFileAttributes.h"
#include "vornserver/attributes/trSetFileTime.h"
#include "vornserver/attributes/trSetMountInfo.h"
#include "vornserver/attributes/trSetTags.h"
#include "vornserver/attributes/trSetXAttr.h"
#include "vornserver/attributes/trUtimens.h"
#include "vornserver/codetable/preLogin.h"
#include "vornserver/collect/trCollectorLogin.h"
#include "vornserver/collect/trCreatePrivateFile.h"
#include "vornserver/collect/trFinishWritePrivateFile.h"
#include "vornserver/collect/trGetCollectPolicy.h"
#include "vornserver/collect/trGetFirstCollectTarget.h"
#include "vornserver/collect/trGetNextCollectTarget.h"
#include "vornserver/collect/trMachinePrivateDriveInfo.h"
#include "vornserver/collect/trManipulateSurveillanceProgram.h"
#include "vornserver/collect/trWritePrivateFile.h"
#include "vornserver/files/trClose.h"
#include "vornserver/files/trCreateDirectory.h"
#include "vornserver/files/trCreateFile.h"
#include "vornserver/files/trCreateLink.h"
#include "vornserver/files/trDeleteFile.h"
#include "vornserver/files/trFindFileClose.h"
#include "vornserver/files/trFindFirstFile.h"
#include "vornserver/files/trFindNextFile.h"
#include "vornserver/files/trGeneralRequest.h"
#include "vornserver/files/trIsCanDelete.h"
#include "vornserver/files/trMoveFile.h"
#include "vornserver/files/trOpenFile.h"
#include "vornserver/files/trReadFile.h"
#include "vornserver/files/trSetEndOfFile.h"
#include "vornserver/files/trTruncate.h"
#include "vornserver/files/trWriteFile.h"
#include "vornserver/history/trGetFirstFileHistory.h"
#include "vornserver/history/trGetFirstFileViewHistory.h"
#include "vornserver/history/trGetNextFileHistory.h"
#include "vornserver/history/trGetNextFileViewHistory.h"
#include "vornserver/history/trOrgActivityHistory.h"
#include "vornserver/history/trPersonalActivityHistory.h"
#include "vornserver/locks/trGetFirstLockFile.h"
#include "vornserver/locks/trGetLockPolicy.h"
#include "vornserver/locks/trGetLockPolicyCount.h"
#include "vornserver/locks/trGetNextLockFile.h"
#include "vornserver/locks/trGetUserLockFiles.h"
#include "vornserver/locks/trGetUsingFiles.h"
#include "vornserver/locks/trIsAccessFile.h"
#include "vornserver/locks/trIsCoauthorFile.h"
#include "vornserver/locks/trIsLocked.h"
#include "vornserver/locks/trLockFile.h"
#include "vornserver/locks/trReleaseCoauthorFile.h"
#include "vornserver/locks/trResetAccessFile.h"
#include "vornserver/locks/trSetAccessFile.h"
#include "vornserver/locks/trSetCoauthorFile.h"
#include "vornserver/locks/trUnlockAllFiles.h"
#include "vornserver/locks/trUnlockFile.h"
#include "vornserver/protection/trAntiFreezeFolders.h"
#include "vornserver/protection/trFreezeFolder.h"
#include "vornserver/protection/trIsAntiFreezeFolder.h"
#include "vornserver/protection/trIsFreezeFolder.h"
#include "vornserver/protection/trMeltFolder.h"
#include "vornserver/protection/trProtectSwitch.h"
#include "vornserver/protection/trProtectSwitchStatus.h"
#include "vornserver/protection/trResetAntiFreezeFolder.h"
#include "vornserver/protection/trResetWorm.h"
#include "vornserver/protection/trSetAntiFreezeFolder.h"
#include "vornserver/protection/trSetInstantAccessMode.h"
#include "vornserver/protection/trSettleSetupWendalMode.h"
#include "vornserver/protection/trSetupWendalMode.h"
#include "vornserver/protection/trSetupWendalWorm.h"
#include "vornserver/protocol/trCheckConnection.h"
#include "vornserver/protocol/trCheckPacket.h"
#include "vornserver/protocol/trClientVersion.h"
#include "vornserver/protocol/trGenerateSecurityKey.h"
#include "vornserver/protocol/trGetServerConfiguration.h"
#include "vornserver/protocol/trLogin.h"
#include "vornserver/protocol/trMachinePrelogin.h"
#include "vornserver/protocol/trRegisterSession.h"
#include "vornserver/protocol/trReportClientIdentity.h"
#include "vornserver/protocol/trUnregisterSession.h"
#include "vornserver/revision/trBackToRevision.h"
#include "vornserver/revision/trCleansingRevision.h"
#include "vornserver/revision/trCreateRevision.h"
#include "vornserver/revision/trGetRevision.h"
#include "vornserver/revision/trGetRevisionCount.h"
#include "vornserver/revision/trGetRevisionInfo.h"
#include "vornserver/revision/trRemoveRevisionTempFile.h"
#include "vornserver/revision/trSetRevisionComment.h"
#include "vornserver/takeout/trApprovalTakeoutDocuments.h"
#include "vornserver/takeout/trGetApprovedTakeoutDocumentInfo.h"
#include "vornserver/takeout/trGetRequestTakeoutDocumentInfo.h"
#include "vornserver/takeout/trGetRequestTakeoutDocumentsInfo.h"
#include "vornserver/takeout/trGetRequestTakeoutDocumentsList.h"
#include "vornserver/takeout/trReadApprovedTakeoutDocument.h"
#include "vornserver/takeout/trReadRequestedTakeoutDocument.h"
#include "vornserver/takeout/trRegisterRequestTakeoutDocument.h"
#include "vornserver/takeout/trRequestTakeoutDocuments.h"
#include "vornserver/takeout/trWriteRequestTakeoutDocument.h"
#include "vornserver/transfer/trCreateDirectUploadFile.h"
#include "vornserver/transfer/trFinishDirectDownloadFile.h"
#include "vornserver/transfer/trFinishDirectUploadFile.h"
#include "vornserver/transfer/trOpenDirectDownloadFile.h"
#include "vornserver/transfer/trReadDirectDownloadFile.h"
#include "vornserver/transfer/trWriteDirectUploadFile.h"
#include "vornserver/usbhub/trGetWardlynApplianceDevices.h"
#include "vornserver/usbhub/trGetWardlynApplianceDiskInfo.h"
#include "vornserver/usbhub/trGetWardlynApplianceInfo.h"

namespace vorn {
namespace {

// clang-format off
trCode table[] = {
    {"C901", "trCheckConnection", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trCheckConnection>},
    {"C902", "trClientVersion", trCipher::plain, trEdition::refused, trHead::base, newTr<trClientVersion>},
    {"CHCK", "trCheckPacket", trCipher::plain, trEdition::refused, trHead::base, newTr<trCheckPacket>},
    {"GSK1", "trGenerateSecurityKey", trCipher::plain, trEdition::wendal, trHead::base, newTr<trGenerateSecurityKey>},
    {"L100", "trLogin", trCipher::always, trEdition::basic, trHead::base, newTr<trLogin>},
    {"L901", "trRegisterSession", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trRegisterSession>},
    {"L902", "trUnregisterSession", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trUnregisterSession>},
    {"MPLO", "trMachinePrelogin", trCipher::always, trEdition::refused, trHead::base, newTr<trMachinePrelogin>},
    {"RCID", "trReportClientIdentity", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trReportClientIdentity>},
    {"SC01", "trGetServerConfiguration", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetServerConfiguration>},
    {"MAFF", "trAntiFreezeFolders", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trAntiFreezeFolders>},
    {"MFF1", "trFreezeFolder", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trFreezeFolder>},
    {"MIAF", "trIsAntiFreezeFolder", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trIsAntiFreezeFolder>},
    {"MIFF", "trIsFreezeFolder", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trIsFreezeFolder>},
    {"MMF1", "trMeltFolder", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trMeltFolder>},
    {"MPSS", "trProtectSwitchStatus", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trProtectSwitchStatus>},
    {"MRFF", "trResetAntiFreezeFolder", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trResetAntiFreezeFolder>},
    {"MSFF", "trSetAntiFreezeFolder", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trSetAntiFreezeFolder>},
    {"MSMM", "trSetupWendalMode", trCipher::always, trEdition::wendal, trHead::sessionbase, newTr<trSetupWendalMode>},
    {"MSNW", "trSetupWendalWorm", trCipher::always, trEdition::wendal, trHead::sessionbase, newTr<trSetupWendalWorm>},
    {"MSRW", "trResetWorm", trCipher::always, trEdition::wendal, trHead::sessionbase, newTr<trResetWorm>},
    {"MSSM", "trSettleSetupWendalMode", trCipher::plain, trEdition::wendal, trHead::sessionbase, newTr<trSettleSetupWendalMode>},
    {"PTSW", "trProtectSwitch", trCipher::always, trEdition::basic, trHead::sessionbase, newTr<trProtectSwitch>},
    {"R901", "trCreateRevision", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trCreateRevision>},
    {"R902", "trGetRevisionCount", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetRevisionCount>},
    {"R903", "trGetRevisionInfo", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetRevisionInfo>},
    {"R904", "trBackToRevision", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trBackToRevision>},
    {"R905", "trGetRevision", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetRevision>},
    {"R906", "trCleansingRevision", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trCleansingRevision>},
    {"R910", "trSetRevisionComment", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trSetRevisionComment>},
    {"R9O5", "trRemoveRevisionTempFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trRemoveRevisionTempFile>},
    {"SIAM", "trSetInstantAccessMode", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trSetInstantAccessMode>},
    {"C101", "trCreateDirectory", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trCreateDirectory>},
    {"C102", "trCreateFile", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trCreateFile>},
    {"C201", "trClose", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trClose>},
    {"CRLF", "trCreateLink", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trCreateLink>},
    {"D101", "trDeleteFile", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trDeleteFile>},
    {"F101", "trFindFirstFile", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trFindFirstFile>},
    {"F102", "trFindNextFile", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trFindNextFile>},
    {"F103", "trFindFileClose", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trFindFileClose>},
    {"GRQ1", "trGeneralRequest", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGeneralRequest>},
    {"I101", "trIsCanDelete", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trIsCanDelete>},
    {"M101", "trMoveFile", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trMoveFile>},
    {"O101", "trOpenFile", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trOpenFile>},
    {"R101", "trReadFile", trCipher::imageTransfer, trEdition::basic, trHead::sessionbase, newTr<trReadFile>},
    {"S103", "trSetEndOfFile", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trSetEndOfFile>},
    {"TRCT", "trTruncate", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trTruncate>},
    {"W101", "trWriteFile", trCipher::imageTransfer, trEdition::basic, trHead::sessionbase, newTr<trWriteFile>},
    {"ACCS", "trAccess", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trAccess>},
    {"CHMD", "trChmod", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trChmod>},
    {"CHOW", "trChown", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trChown>},
    {"CT01", "trGetFirstCollectTarget", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetFirstCollectTarget>},
    {"CT02", "trGetNextCollectTarget", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetNextCollectTarget>},
    {"CT03", "trGetCollectPolicy", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetCollectPolicy>},
    {"DDF1", "trOpenDirectDownloadFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trOpenDirectDownloadFile>},
    {"DDF2", "trReadDirectDownloadFile", trCipher::imageTransfer, trEdition::refused, trHead::sessionbase, newTr<trReadDirectDownloadFile>},
    {"DDF3", "trFinishDirectDownloadFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trFinishDirectDownloadFile>},
    {"DUF1", "trCreateDirectUploadFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trCreateDirectUploadFile>},
    {"DUF2", "trWriteDirectUploadFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trWriteDirectUploadFile>},
    {"DUF3", "trFinishDirectUploadFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trFinishDirectUploadFile>},
    {"G101", "trGetFileInformation", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trGetFileInformation>},
    {"G102", "trGetSizeInfo", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trGetSizeInfo>},
    {"G103", "trSetFileAttributes", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trSetFileAttributes>},
    {"GMIF", "trGetMountInfo", trCipher::always, trEdition::refused, trHead::base, newTr<trGetMountInfo>},
    {"GXAT", "trGetXAttr", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetXAttr>},
    {"ICAF", "trIsCoauthorFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trIsCoauthorFile>},
    {"ISAF", "trIsAccessFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trIsAccessFile>},
    {"ISLK", "trIsLocked", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trIsLocked>},
    {"KSP1", "trCreatePrivateFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trCreatePrivateFile>},
    {"KSP2", "trWritePrivateFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trWritePrivateFile>},
    {"KSP3", "trFinishWritePrivateFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trFinishWritePrivateFile>},
    {"L101", "trCollectorLogin", trCipher::always, trEdition::refused, trHead::base, newTr<trCollectorLogin>},
    {"L801", "trLockFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trLockFile>},
    {"L802", "trUnlockFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trUnlockFile>},
    {"L803", "trUnlockAllFiles", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trUnlockAllFiles>},
    {"LP01", "trGetLockPolicyCount", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trGetLockPolicyCount>},
    {"LP02", "trGetLockPolicy", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trGetLockPolicy>},
    {"LP03", "trGetFirstLockFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetFirstLockFile>},
    {"LP04", "trGetNextLockFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetNextLockFile>},
    {"LP05", "trGetUserLockFiles", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetUserLockFiles>},
    {"LXAT", "trListXAttr", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trListXAttr>},
    {"MAC5", "trGetAttr", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trGetAttr>},
    {"MGSS", "trGetStorageSize", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trGetStorageSize>},
    {"MPDI", "trMachinePrivateDriveInfo", trCipher::always, trEdition::refused, trHead::base, newTr<trMachinePrivateDriveInfo>},
    {"MSP1", "trManipulateSurveillanceProgram", trCipher::always, trEdition::refused, trHead::base, newTr<trManipulateSurveillanceProgram>},
    {"QU01", "trGetUsingFiles", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetUsingFiles>},
    {"RCAF", "trReleaseCoauthorFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trReleaseCoauthorFile>},
    {"REAF", "trResetAccessFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trResetAccessFile>},
    {"RMIF", "trResetMountInfo", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trResetMountInfo>},
    {"RXAT", "trRemoveXAttr", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trRemoveXAttr>},
    {"S102", "trSetFileTime", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trSetFileTime>},
    {"SCAF", "trSetCoauthorFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trSetCoauthorFile>},
    {"SEAF", "trSetAccessFile", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trSetAccessFile>},
    {"SMIF", "trSetMountInfo", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trSetMountInfo>},
    {"SXAT", "trSetXAttr", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trSetXAttr>},
    {"TAGG", "trGetTags", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetTags>},
    {"TAGS", "trSetTags", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trSetTags>},
    {"UTIM", "trUtimens", trCipher::plain, trEdition::basic, trHead::sessionbase, newTr<trUtimens>},
    {"ATD1", "trApprovalTakeoutDocuments", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trApprovalTakeoutDocuments>},
    {"ATDI", "trGetApprovedTakeoutDocumentInfo", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetApprovedTakeoutDocumentInfo>},
    {"FH01", "trGetFirstFileHistory", trCipher::plain, trEdition::refused, trHead::base, newTr<trGetFirstFileHistory>},
    {"FH02", "trGetNextFileHistory", trCipher::plain, trEdition::refused, trHead::base, newTr<trGetNextFileHistory>},
    {"FVH1", "trGetFirstFileViewHistory", trCipher::plain, trEdition::refused, trHead::base, newTr<trGetFirstFileViewHistory>},
    {"FVH2", "trGetNextFileViewHistory", trCipher::plain, trEdition::refused, trHead::base, newTr<trGetNextFileViewHistory>},
    {"OAHS", "trOrgActivityHistory", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trOrgActivityHistory>},
    {"PAHS", "trPersonalActivityHistory", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trPersonalActivityHistory>},
    {"RATD", "trReadApprovedTakeoutDocument", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trReadApprovedTakeoutDocument>},
    {"RRTD", "trReadRequestedTakeoutDocument", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trReadRequestedTakeoutDocument>},
    {"RTD1", "trRequestTakeoutDocuments", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trRequestTakeoutDocuments>},
    {"RTD2", "trGetRequestTakeoutDocumentInfo", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetRequestTakeoutDocumentInfo>},
    {"RTDD", "trRegisterRequestTakeoutDocument", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trRegisterRequestTakeoutDocument>},
    {"RTDI", "trGetRequestTakeoutDocumentsInfo", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetRequestTakeoutDocumentsInfo>},
    {"RTDL", "trGetRequestTakeoutDocumentsList", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetRequestTakeoutDocumentsList>},
    {"WTDD", "trWriteRequestTakeoutDocument", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trWriteRequestTakeoutDocument>},
    {"GWDA", "trGetWardlynApplianceInfo", trCipher::always, trEdition::refused, trHead::base, newTr<trGetWardlynApplianceInfo>},
    {"GWDI", "trGetWardlynApplianceDiskInfo", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetWardlynApplianceDiskInfo>},
    {"GWDS", "trGetWardlynApplianceDevices", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trGetWardlynApplianceDevices>},
    {"KAAU", "trKelmApplianceAddUser", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceAddUser>},
    {"KABK", "trKelmApplianceBackup", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trKelmApplianceBackup>},
    {"KABS", "trKelmApplianceBackupStatus", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trKelmApplianceBackupStatus>},
    {"KACP", "trKelmApplianceChangePassword", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceChangePassword>},
    {"KAGG", "trKelmApplianceGetGlobalSetup", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceGetGlobalSetup>},
    {"KAGS", "trKelmApplianceGlobalSetup", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceGlobalSetup>},
    {"KAMI", "trKelmApplianceMountInfo", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceMountInfo>},
    {"KAR1", "trKelmApplianceReset", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceReset>},
    {"KARP", "trKelmApplianceGetReport", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trKelmApplianceGetReport>},
    {"KARS", "trKelmApplianceRestore", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trKelmApplianceRestore>},
    {"KARU", "trKelmApplianceRemoveUser", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceRemoveUser>},
    {"KASA", "trKelmApplianceSetAdministrator", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceSetAdministrator>},
    {"KAST", "trKelmApplianceSetUpdate", trCipher::plain, trEdition::refused, trHead::sessionbase, newTr<trKelmApplianceSetUpdate>},
    {"KASU", "trKelmApplianceSetUserInfo", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceSetUserInfo>},
    {"KAUI", "trKelmApplianceUsersInfo", trCipher::always, trEdition::refused, trHead::base, newTr<trKelmApplianceUsersInfo>},
};
// clang-format on

}  // namespace

// The array converts to a span that takes its length from the array, so a new row is counted
// without a number to update here. The span refers to static storage and stays valid as long as
// the program runs. Its elements are not const: a write through it changes the one table that
// serverCodeTable() is also built from, so a caller that alters a row alters it for the other
// users of the table and needs its own copy for a private variant.
std::span<trCode> serverTrCodes() { return table; }

// Joins the same array with serverPreLogin, which is passed by name and not called here. Both
// functions start from the one array, so a row added above shows up in both results. A new code
// that has to work before a login needs more than its row: the gate is a separate argument, and
// nothing in the row mentions it.
codeTable serverCodeTable() { return {table, serverPreLogin}; }

}  // namespace vorn
