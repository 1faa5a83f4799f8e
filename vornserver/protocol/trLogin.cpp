/*
 * Decides whether a client may log in and, if so, fills its session. process picks one of four
 * variants by the server's mode flags. Each variant gathers its findings in a local loginIdentity
 * and passes it to settle once its checks are through, so an earlier refusal leaves the session's
 * identity as it was. A refusal takes one of two forms: false closes the connection without a
 * reply, while a failure answer with true tells the client and lets it try again. Database errors
 * are raised through checkErr and lead to answerRaised.
 */
#include "vornserver/protocol/trLogin.h"

#include <chrono>
#include <map>
#include <optional>

#include <fmt/printf.h>

#include "vesk/crypto/aes.h"
#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
#include "vesk/util/uuid.h"
#include "vornserver/appliance/kelmApplianceKey.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/auditLog.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/stringResource.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/session.h"

namespace vorn {

namespace {

using namespace std::chrono_literals;

const config::server& serverSettings() { return common.VornServerInfo.ServerInfo; }

// What a login puts into the session; built afresh by every run and written
// only when the login succeeds.
struct loginIdentity {
    std::string userID;
    std::string clientVersion;
    std::string corporationID;
    std::string folderID;
    std::string orgID;
    int64_t userType = 0;
    bool folderTypeWorm = false;
    int64_t accessDuration = 0;
    int64_t mountDiskType = 0;
    int64_t diskSize = 0;
    std::string mountPath;
    std::map<std::string, std::string> writableFolders;
    bool kelmApplianceAdministrator = false;
};

// Writes every field, including those a variant left at their defaults, so a second login on the
// same connection keeps none of the first one's values, such as the administrator flag. Only
// userID is written under sessionsSync. `logined` comes last, when everything it vouches for is in
// place.
void settle(session& s, loginIdentity&& who) {
    {
        std::lock_guard lock(sessionsSync);
        s.userID = std::move(who.userID);
    }
    s.clientVersion = std::move(who.clientVersion);
    s.corporationID = std::move(who.corporationID);
    s.folderID = std::move(who.folderID);
    s.orgID = std::move(who.orgID);
    s.userType = who.userType;
    s.folderTypeWorm = who.folderTypeWorm;
    s.accessDuration = who.accessDuration;
    s.mountDiskType = who.mountDiskType;
    s.diskSize = who.diskSize;
    s.mountPath = std::move(who.mountPath);
    s.writableFolders = std::move(who.writableFolders);
    s.kelmApplianceAdministrator = who.kelmApplianceAdministrator;
    s.logined = true;
}

// Changes A to Z and no other byte, independent of the locale. It lets hexadecimal digests match
// in either case: "5F4D" becomes "5f4d".
std::string lowerASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void answer(trLogin& t, bool ok, const std::string& text) {
    t.result.set(ok);
    t.resultText.v = text;
}

void answerSettings(trLogin& t) {
    const config::server& cfg = serverSettings();
    t.encryptFileImageTransfer.set(cfg.EncryptFileImageTransfer);
    // Carries the prohibition setting: true means that the prohibition is on, not that folders may
    // be created.
    t.organizationFolderCreation.set(cfg.OrganizationFolderCreationProhibition);
    // The variable has 16 bits, so a depth arrives unchanged only between -32768 and 32767.
    t.organizationFolderCreationDepth.v = static_cast<int16_t>(cfg.OrganizationFolderCreationProhibitionDepth);
}

// The stored credential and account type of a user; `found` false for an
// unknown user. A NULL credential stays empty and never matches.
struct storedUser {
    bool found = false;
    std::optional<std::string> secret;
    int64_t type = 0;
};

// The query must select the credential as its first column and the account type as its second. An
// unknown user comes back with type 0 and no credential, a result the plain-password path of
// loginServer relies on.
storedUser readUser(const char* query, const std::string& userID) {
    auto [rows, err] = common.db.Query(query, userID);
    checkErr(err);
    storedUser u;
    if (!rows.Next()) return u;
    u.found = true;
    if (rows.IsValidAt(0)) u.secret = rows.StringAt(0);
    u.type = rows.Int64At(1);
    return u;
}

// A stored credential that is present and not empty.
bool hasSecret(const storedUser& u) { return u.secret && !u.secret->empty(); }

// A fresh collector token for the user's PC, replacing the user's earlier ones.
std::string issueCollectorToken(const std::string& userID, const std::string& pcID) {
    const std::string token = vesk::NewUUIDv4();
    auto [count, err] = common.db.QueryCol("select count(*) from collector_token_master where user_id = ?", userID);
    checkErr(err);
    // An existing row is overwritten together with its PC ID, so a user who moves to another PC
    // takes the row along and the token of the earlier PC is gone.
    if (count.Int64At(0) > 0) {
        checkErr(common.db
                     .Exec("update collector_token_master set uuid = ?, pc_id = ? where user_id = ?", token, pcID,
                           userID)
                     .err);
    } else {
        checkErr(common.db
                     .Exec("insert into collector_token_master(user_id, pc_id, uuid) values(?, ?, ?)", userID, pcID,
                           token)
                     .err);
    }
    return token;
}

// The query must be a count(*): that yields one row even when nothing matches, so column 0 can be
// read without asking whether a row came.
int64_t countOf(const char* query, const std::string& a) {
    auto [rec, err] = common.db.QueryCol(query, a);
    checkErr(err);
    return rec.Int64At(0);
}

int64_t countOf(const char* query, const std::string& a, const std::string& b) {
    auto [rec, err] = common.db.QueryCol(query, a, b);
    checkErr(err);
    return rec.Int64At(0);
}

// The size measurement of a login folder, asked on the user's behalf.
void refreshFolderSize(const std::string& userID, const std::string& path) {
    if (path.empty()) return;
    // The measurement is a method of the session and works for the user named there. The client's
    // own session has not been settled at this point, so a temporary one carries the user ID; the
    // measured size itself is not used here.
    session probe;
    probe.userID = userID;
    (void)probe.getFolderSize(path);
}

void loadWritableFolders(const std::string& userID, std::map<std::string, std::string>& folders) {
    auto [rows, err] = common.db.Query("select path from writable_folders where userid = ?", userID);
    checkErr(err);
    while (rows.Next()) {
        std::string path = rows.StringAt(0);
        if (!path.empty() && path.back() == '/') path.pop_back();
        // The key is the lowerText form for lookups, the value keeps the stored spelling:
        // "/Docs/Team/" is filed under "/docs/team" as "/Docs/Team". Rows that differ only in case
        // or in one final slash share a key, and the later row wins.
        folders[lowerText(path)] = path;
    }
}

// The WORM drive of a type-2 user: its properties, mount path and writable
// folders. False when the drive has no mount point under the storage root
// (logged and audited).
bool loadWormDrive(session& s, const std::string& userID, loginIdentity& who) {
    // The folder ID is the one the client sent. If it names no folder of this kind, the login
    // continues as an ordinary one, without drive properties or writable folders.
    if (countOf("select count(*) from general_folder_info where folder_id = ? and share_type = 1 and "
                "group_type = 2",
                who.folderID) == 0) {
        who.folderTypeWorm = false;
        return true;
    }
    who.folderTypeWorm = true;
    {
        auto [rows, err] =
            common.db.Query("select access_duration, disk_type, size from org_props where fi_folderid = ?", who.folderID);
        checkErr(err);
        // Without a row the properties stay 0, and a disk size of 0 skips the search for the mount
        // point below.
        if (rows.Next()) {
            who.accessDuration = rows.Int64At(0);
            who.mountDiskType = rows.Int64At(1);
            who.diskSize = rows.Int64At(2);
        }
    }
    if (who.diskSize > 0) {
        // The path starts with the first character of the corporation ID: corporation "acme" with
        // the folder path "/drive1" gives "/a/drive1", which is then joined to ServicePath.
        auto [rows, err] = common.db.Query(
            "select concat('/', substr(f.corp_id, 1,1), f.path) as mountPath from user_info u, org_props o, "
            "general_folder_info f where u.oi_orgid = o.oi_orgid and o.fi_folderid = f.folder_id and share_type = 1 "
            "and group_type = 2 and u.ui_userid = ? and o.idx = ?",
            userID, who.folderID);
        checkErr(err);
        std::optional<std::string> mount;
        if (rows.Next()) {
            const std::string& root = serverSettings().ServicePath;
            // The joined path comes from stored text, so it must pass ConfineFullPath before use.
            // A rejected path and a missing row both leave `mount` empty and end in the same
            // refusal.
            auto confined = vesk::ConfineFullPath(root, vesk::JoinPath(root, rows.StringAt(0)));
            if (confined.ok()) mount = confined.value;
        }
        if (!mount) {
            warnlog.Printf("Client '%s' user '%s' has tried login but can't find the mount point", s.clientAddress,
                           userID);
            auditLog(userID, "login", userID, false);
            return false;
        }
        who.mountPath = *mount;
        refreshFolderSize(userID, who.mountPath);
    }
    loadWritableFolders(userID, who.writableFolders);
    return true;
}

// Variant A: the web-protection appliance checks no credentials.
bool loginWardlynAppliance(trLogin& t, session& s) {
    loginIdentity who;
    who.clientVersion = t.clientVersion.v;
    who.userType = 2;
    who.folderTypeWorm = false;
    who.mountDiskType = 1;
    who.accessDuration = common.VornServerInfo.WardlynAppliance.AccessDuration;
    // A fixed name: the user ID in the request is ignored, and all clients of this variant share
    // one identity.
    who.userID = "wardlyn_appliance";
    refreshFolderSize(who.userID, s.mountPath);
    settle(s, std::move(who));
    answer(t, true, "success");
    answerSettings(t);
    return true;
}

// Variant B: the edition mode checks no password.
bool loginEdition(trLogin& t, session& s) {
    loginIdentity who;
    who.clientVersion = t.clientVersion.v;
    who.userType = 0;
    // Taken as the client sent it, without a look into the database.
    who.userID = t.id.v;
    settle(s, std::move(who));
    answer(t, true, "success");
    // These answers are fixed and do not follow the configuration, unlike those of answerSettings
    // in the other variants.
    t.encryptFileImageTransfer.set(false);
    t.organizationFolderCreation.set(false);
    t.organizationFolderCreationDepth.v = 0;
    t.runningMode.v = runningModeEdition;
    return true;
}

// A container over the hex key with AES, or null when the key cannot serve.
std::shared_ptr<const vesk::EncryptFile> applianceContainer(const std::string& keyHex) {
    if (keyHex.empty()) return nullptr;
    // An error, a missing container and a block size of 0 are all treated as an unusable key, so
    // callers need to test only for null before they store the result.
    auto made = makeEncryptFile(keyHex, "AES");
    if (made.err || !made.value || made.value->BlockSize() == 0) return nullptr;
    return made.value;
}

// The appliance's file key: the administrator makes it from the password
// while none is set; any other user brings it back from the copy wrapped under
// their own password.
void applianceFileKey(const std::string& userID, const std::string& password, bool administrator,
                      const std::string& wrapped) {
    // For an administrator a missing container counts like a missing key: the key is derived from
    // the password again even if one is set. The last block of this function therefore serves the
    // other users.
    if (administrator && (common.fileEncryptKey.get().empty() || !common.encryptFile.load())) {
        const std::string keyHex = vesk::HexEncode(vesk::NormalizeKeySize(password));
        auto container = applianceContainer(keyHex);
        if (!container) {
            // The function returns no result, so after this message the login goes on, without a
            // file key.
            errlog.Println("Can't create the encryption file");
            return;
        }
        // Key and container are stored only after the container has been built, so a key that
        // cannot serve never becomes the common one.
        common.fileEncryptKey.set(keyHex);
        common.encryptFile.store(std::move(container));
        return;
    }
    if (common.fileEncryptKey.get().empty()) {
        // The wrapped copy holds the key text itself; it is kept only when a
        // container can be built from it, so one bad copy never poisons the
        // key of every later login.
        const std::string keyHex = kelmApplianceDecryptAdminPassword(password, wrapped);
        auto container = applianceContainer(keyHex);
        if (!container) {
            errlog.Printf("Can't recover the file encryption key for the user '%s'", userID);
            return;
        }
        common.fileEncryptKey.set(keyHex);
        // A container that is already in place stays; only the missing one is filled in.
        if (!common.encryptFile.load()) common.encryptFile.store(std::move(container));
        return;
    }
    if (!common.encryptFile.load()) {
        auto made = makeEncryptFile(common.fileEncryptKey.get(), "AES");
        // This error is raised and ends the login through answerRaised, whereas the failures above
        // are only logged.
        checkErr(made.err);
        if (!made.value || made.value->BlockSize() == 0) {
            errlog.Println("Can't create the encryption file");
            return;
        }
        common.encryptFile.store(std::move(made.value));
    }
}

// Variant C: the small appliance; the password travels itself and is kept as
// its SHA-256 digest.
bool loginAppliance(trLogin& t, session& s) {
    const std::string& id = t.id.v;
    auto [rows, err] =
        common.db.Query("select ui_passwd, ui_level, ui_admin_passwd from user_info where ui_userid = ?", id);
    checkErr(err);
    bool match = false;
    bool administrator = false;
    std::string wrapped;
    // An unknown user and a NULL password both leave `match` false, so they are refused exactly
    // like a wrong password.
    if (rows.Next() && rows.IsValidAt(0)) {
        // The stored digest may be in either case; the password arrives as text and is hashed
        // here.
        match = vesk::SameSecret(lowerASCII(rows.StringAt(0)), vesk::SHA256String(t.pwd.v));
        // A level that is not stored makes no administrator.
        administrator = rows.IsValidAt(1) && rows.Int64At(1) == 0;
        wrapped = rows.StringAt(2);
    }
    if (!match) {
        // Every failed attempt holds its connection for two seconds before it closes.
        vesk::Clock::current().sleepFor(2s);
        warnlog.Printf("Client '%s' has tried login with wrong user ID '%s' or password", s.clientAddress,
                       vesk::strutils::LogCut(id));
        return false;
    }

    loginIdentity who;
    who.clientVersion = t.clientVersion.v;
    who.userType = 0;
    who.folderTypeWorm = false;
    who.mountDiskType = -1;
    who.accessDuration = common.VornServerInfo.WardlynAppliance.AccessDuration;
    who.userID = id;
    who.kelmApplianceAdministrator = administrator;
    // Replaces the server mode that process has set beforehand.
    t.runningMode.v = common.VornServerInfo.Imaging.Enable ? runningModeApplianceImaging : runningModeAppliance;

    // Comes before settle, so an error raised while the key is prepared leaves the session without
    // a login. It also needs the password itself, which only this request carries.
    applianceFileKey(id, t.pwd.v, administrator, wrapped);
    // Moves `who` away; the lines below use `id` and `administrator` instead.
    settle(s, std::move(who));

    if (common.ldisp) {
        common.ldisp->showInfo(fmt::sprintf("User '%s' logged in", id), lcdGreen);
        common.ldisp->showTail(fmt::sprintf("%d users", getActiveConnections()), lcdBlack, lcdYellow);
    }

    answer(t, true, "success");
    answerSettings(t);
    t.isAdministrator.set(administrator);
    return true;
}

// Variant D: the ordinary server.
bool loginServer(trLogin& t, session& s) {
    const config::server& cfg = serverSettings();
    const std::string& id = t.id.v;
    // One of the two password forms is enough. Folder ID, PC ID and machine name may be empty; the
    // login token matters only in the mode checked next.
    if (id.empty() || (t.pwd.v.empty() && t.plainPwd.v.empty()) || t.corporationID.v.empty() ||
        t.clientVersion.v.empty()) {
        if (id.empty()) {
            warnlog.Println("trLogin has invalid packet requested without a user ID");
        } else {
            warnlog.Printf("User[%s] trLogin has invalid packet requested", vesk::strutils::LogCut(id));
        }
        return false;
    }
    if (cfg.DPOMode) {
        // Nothing issues login tokens, so in this mode no login gets through.
        if (t.loginToken.v.empty()) {
            warnlog.Println("Requested login without the login token. The server now running as DPO mode");
            return false;
        }
        if (s.loginToken.empty() || !vesk::SameSecret(t.loginToken.v, s.loginToken)) {
            warnlog.Println("Requested login with an invalid login token");
            return false;
        }
    }

    loginIdentity who;
    who.userID = id;
    who.corporationID = t.corporationID.v;
    who.folderID = t.folderID.v;
    who.clientVersion = t.clientVersion.v;

    // A request with both password forms takes this path, and `pwd` is ignored. Refusals here
    // close the connection without an answer, while those of the other path are answered.
    if (!t.plainPwd.v.empty()) {
        const storedUser u = readUser("select ui_passwd_ex, ui_type from user_info where ui_userid = ?", id);
        // Also catches an unknown user, for whom readUser returns type 0.
        if (u.type == 0) {
            warnlog.Printf("Client '%s' has tried login ID '%s' which not allowed login in Linux or Windows Server",
                           s.clientAddress, vesk::strutils::LogCut(id));
            auditLog(id, "login", id, false);
            return false;
        }
        // A type-1 account is a machine: the password alone is not enough, the same session must
        // have been confirmed beforehand, as MPLO does.
        if (u.type == 1 && !s.confirmedMachine) {
            warnlog.Printf("Client '%s' has tried login with machine ID '%s' which didn't confirmed by TR "
                           "MachinePreLogin",
                           s.clientAddress, vesk::strutils::LogCut(id));
            return false;
        }
        // ui_passwd_ex holds the MD5 digest of the password, so the text sent is hashed and the
        // stored value is compared as it is.
        if (!hasSecret(u) || !vesk::SameSecret(*u.secret, vesk::MD5String(t.plainPwd.v))) {
            warnlog.Printf("Client '%s' has tried login with wrong user ID '%s' or password", s.clientAddress,
                           vesk::strutils::LogCut(id));
            auditLog(id, "login", id, false);
            return false;
        }
    } else {
        const storedUser u = readUser("select ui_passwd, ui_type from user_info where ui_userid = ?", id);
        if (u.found && u.type == 1 && !s.confirmedMachine) {
            warnlog.Printf("Client '%s' has tried login with machine ID '%s' which didn't confirmed by "
                           "TRMachinePrelogin",
                           s.clientAddress, vesk::strutils::LogCut(id));
            answer(t, false, "The machine didn't confirm to login");
            return true;
        }
        // An unknown user is answered exactly as a wrong password.
        if (!u.found || !hasSecret(u) || !vesk::SameSecret(lowerASCII(t.pwd.v), vesk::MD5String(*u.secret))) {
            warnlog.Printf("Client '%s' has tried login with wrong user ID '%s' or password", s.clientAddress,
                           vesk::strutils::LogCut(id));
            auditLog(id, "login", id, false);
            answer(t, false, "User ID or password is invalid");
            return true;
        }
    }

    // Placed behind the password check, since it overwrites the user's stored token. Without a PC
    // ID the stored token stays as it is.
    if (!t.pcID.v.empty()) t.uuid.v = issueCollectorToken(id, t.pcID.v);

    {
        // Both password paths let only an existing user through, so a row is expected here.
        auto [rec, err] = common.db.QueryCol("select oi_orgid, ui_type from user_info where ui_userid = ?", id);
        checkErr(err);
        who.orgID = rec.StringAt(0);
        who.userType = rec.Int64At(1);
    }

    // Other account types keep the defaults: no WORM flag, no mount path, no writable folders.
    if (who.userType == 2 && !loadWormDrive(s, id, who)) return false;

    // The folder ID is only the client's claim. In this mode it must belong to the organisation of
    // the user; a count of 0 means that it does not, or that there is no such folder.
    if (cfg.WardlynMode &&
        countOf("select count(*) from general_folder_info f, org_props o, user_info u where f.folder_id = "
                "o.fi_folderid and u.oi_orgid = o.oi_orgid and u.ui_userid = ? and f.folder_id = ?",
                id, who.folderID) == 0) {
        warnlog.Printf("Client '%s' user '%s' has tried login with claim to access the folder '%s' which has no "
                       "permission",
                       s.clientAddress, vesk::strutils::LogCut(id), who.folderID);
        return false;
    }

    // The whole text must be equal: with "1.3" accepted, "1.3.0" is refused. Because the password
    // was checked before, a wrong password is reported as such even when the version is wrong too.
    if (who.clientVersion != common.clientVersion) {
        warnlog.Printf("User[%s] has client with wrong version tried login: the client's version is '%s', this server "
                       "accepts '%s' only",
                       vesk::strutils::LogCut(id), vesk::strutils::LogCut(who.clientVersion), common.clientVersion);
        const auto text = stringResource("This client version no more uses with current service server.");
        // The English text stands in when there is no local one, so the user does not get an empty
        // message.
        pushReportEx(id, text.Local.empty() ? text.English : text.Local, text.English, "");
        auditLog(id, "login", id, false);
        answer(t, false, "Invalid client version");
        return true;
    }

    // Before settle for the same reason as in the appliance variant: an error raised here would
    // find the session not yet logged in.
    if (common.VornServerInfo.ServersideEncryption.UseServersideEncryption) buildEncryptFile();
    settle(s, std::move(who));
    // Not part of loginIdentity, so settle does not write it; of the four variants only this one
    // stores it.
    s.machineName = t.machineName.v;
    answer(t, true, "success");
    answerSettings(t);
    // The session is logged in by now. Should this call raise an error, answerRaised takes the
    // login back.
    auditLog(id, "login", id, true);
    return true;
}

}  // namespace

// Assigns both lists whole, so a repeated call does not add variables twice and base::setVars is
// not needed to empty them. The order is the wire format; moving an entry shifts every field
// behind it for the client.
void trLogin::setVars() {
    req = {&id, &pwd, &corporationID, &folderID, &clientVersion, &pcID, &plainPwd, &loginToken, &machineName};
    res = {&result,
           &resultText,
           &uuid,
           &encryptFileImageTransfer,
           &organizationFolderCreation,
           &organizationFolderCreationDepth,
           &isAdministrator,
           &runningMode};
}

bool trLogin::answerRaised(session& s) {
    // A login that failed part-way grants nothing.
    s.logined = false;
    // Only the result and its text are set here; setRes still encodes the whole list, so the other
    // variables go out with the values they have at that moment.
    result.set(false);
    resultText.v = raisedFailureText;
    return true;
}

bool trLogin::process(session& s) {
    // The default for the variants that do not set a mode of their own; the edition and the small
    // appliance overwrite it.
    runningMode.v = runningModeServer;
    const config::server& cfg = serverSettings();
    // The flags are separate settings, and the first one that is on wins: with both KelmWendalMode
    // and KelmApplianceMode set, the edition variant runs and no password is checked. Reordering
    // these lines changes which checks apply.
    if (cfg.WardlynApplianceMode) return loginWardlynAppliance(*this, s);
    if (cfg.KelmWendalMode) return loginEdition(*this, s);
    if (cfg.KelmApplianceMode) return loginAppliance(*this, s);
    return loginServer(*this, s);
}

}  // namespace vorn
