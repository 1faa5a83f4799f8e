/*
 * Writes the configuration to the info log section by section and, in the same pass, checks it and
 * changes settings that follow from the chosen modes. displayConfig() leads: the server section
 * goes first because it settles the modes in `common`, which later sections read directly or
 * through editionMode(). A section returns false when it refuses its settings, and displayConfig()
 * decides whether that ends start-up. Several sections also leave results in `common`, so dropping
 * or moving a call changes more than the log.
 */
#include "vornserver/startup/displayConfig.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>
#include <string_view>

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/appliance/lcdControl.h"
#include "vornserver/protection/noentry.h"

namespace vorn {

using namespace config;

namespace {

// A value's default text form in the report.
std::string valueText(bool v) { return v ? "true" : "false"; }
// Numbers have to arrive as exactly int64_t or double: a plain int converts equally well to bool,
// int64_t and double, so the call would be ambiguous and not compile.
std::string valueText(int64_t v) { return std::to_string(v); }
std::string valueText(double v) { return fmt::format("{}", v); }
std::string valueText(const std::string& v) { return v; }

// A report line: the label, a blank, the value and, when given, a blank and the unit.
template <class T>
void info(std::string_view label, const T& value, std::string_view unit = "") {
    // The label brings its own '=' or ':'. For example, "\tKeep days =", 30 and "day(s)" give
    // "\tKeep days = 30 day(s)".
    std::string line(label);
    line += ' ';
    line += valueText(value);
    if (!unit.empty()) {
        line += ' ';
        line += unit;
    }
    infolog.Println(line);
}

void info(std::string_view text) { infolog.Println(text); }
void error(std::string_view text) { errlog.Println(text); }

// Reads the mode from `common`, not from the section being shown, so the answer is settled before
// the first section runs.
bool editionMode() { return common.VornServerInfo.ServerInfo.KelmWendalMode; }

// Turns on the modes that others imply. Secure mode forces manual access but leaves manual lock as
// configured; without secure mode, manual access forces manual lock as well. So access on and lock
// off ends as both on in the plain case, but stays access on and lock off under secure mode. With
// the edition mode and no secure mode nothing happens here, since checkModes() sets the lock mode
// then.
void reportAccessModes(server& s) {
    if (s.SecureMode) {
        info("The server running as Secure Mode");
        s.ManualAccessMode = true;
        info("Manual Access Mode activated automatically");
        if (s.ManualLockMode) info("The server running as Manual Lock Mode");
    } else if (!s.KelmWendalMode) {
        if (s.ManualAccessMode) {
            info("The server running as Manual Access Mode");
            s.ManualLockMode = true;
            info("Manual Lock Mode activated automatically");
        } else if (s.ManualLockMode) {
            info("The server running as Manual Lock Mode");
        }
    }
}

// The appliance and edition modes against each other; false on a refusal.
bool checkModes(server& s) {
    // Each refusal returns at once, so only the first conflict is logged. What passes has Wardlyn
    // mode without either Kelm mode, or at most one of the two Kelm modes without Wardlyn.
    if (s.WardlynApplianceMode && !s.WardlynMode) {
        error("The Wardlyn APPLIANCE mode can't running without Wardlyn mode activated");
        return false;
    }
    if (s.KelmApplianceMode) {
        if (s.WardlynMode) {
            error("The Kelm APPLIANCE mode can't running with Wardlyn mode!");
            return false;
        }
        info(common.VornServerInfo.Imaging.Enable ? "The server running as Imaging Kelm(SCAN TRAMVELL) mode"
                                                  : "The server running as Kelm APPLIANCE Mode");
    }
    if (s.KelmWendalMode) {
        if (s.WardlynMode) {
            error("The Kelm WENDAL mode can't running with Wardlyn mode!");
            return false;
        }
        if (s.KelmApplianceMode) {
            error("The Kelm WENDAL mode can't running with Kelm Appliance mode!");
            return false;
        }
        if (s.SecureMode) {
            error("The Kelm WENDAL mode can't running with the Secure mode!");
            return false;
        }
        // Overwrites whatever the configuration or reportAccessModes() left: in this mode native
        // WORM alone decides the lock mode.
        s.ManualLockMode = common.VornServerInfo.KelmWendal.NativeWORM;
        info(s.ManualLockMode ? "The server running as Kelm Wendal Native WORM mode"
                              : "The server running as Kelm Wendal Standard Mode");
        // Switched off here, before displayConfig() reaches the push and collecting sections, so
        // those report themselves as disabled.
        common.VornServerInfo.PushInfo.Enable = false;
        common.VornServerInfo.Collect.Enable = false;
    }
    if (s.WardlynMode) {
        if (s.WardlynApplianceMode) {
            info("The server running as Wardlyn APPLIANCE Mode");
            info("*** WARNING: Wardlyn APPLIANCE Mode allows access full storage folder by the client login with no "
                 "password entry!!");
        } else {
            info("The server running as Wardlyn Mode");
        }
    }
    return true;
}

void reportServerDetails(const server& s) {
    if (s.RevisionPath.empty()) {
        info("\tThe server has no revision path");
    } else {
        info("\tRevision path =", s.RevisionPath);
    }
    if (s.RevisionLimit > 0) info("\tRevision limit =", s.RevisionLimit);
    if (s.RevisionMaxSize > 0) info("\tRevision max size =", s.RevisionMaxSize, "GB");
    info("\tShow Hidden Files =", s.ShowHiddenFiles);
    info("\tSecret Folder Support =", s.SecretFolderSupport);
    info(s.EncryptFileImageTransfer ? "\tFile image transferring as encrypted" : "\tFile image transferring as plained");
}

void reportServerTuning(const server& s) {
    // fmt's sprintf goes by the real type of the argument, so a std::string may stand for %s and
    // an int64_t for %d without a cast or length modifier.
    info(fmt::sprintf("\tFile Hash Algorithm: %s", s.FileHashAlgorithm));
    info(fmt::sprintf("\tOrganization folder creation prohibition enabled: %s",
                      valueText(s.OrganizationFolderCreationProhibition)));
    info(fmt::sprintf("\tOrganization folder creation prohibition depth = %d",
                      s.OrganizationFolderCreationProhibitionDepth));
    info("\tMaximum threads for updating folders size =", s.UpdateFolderSizePoolSize);
    info("\tInterval for updating folders size =", s.UpdateFolderSizeIntervalMinutes, "minutes");
    info(fmt::sprintf("\tEffect acquisition size in %d second(s) when remove objects in trash",
                      s.EffectSecondsWhenReduceTrash));
    info(fmt::sprintf("\tPDF Converting timeout: %d second(s)", s.PDFConvertTimeout));
}

}  // namespace

bool display(server& s) {
    // Has to run before the vault test below, because it may turn on the manual lock mode that
    // vault mode needs: vault with only manual access configured passes for that reason.
    reportAccessModes(s);
    if (s.VaultMode) info("The server running as Vault Mode");
    // checkModes() may change the lock mode after this test, so displayConfig() repeats it. With
    // the edition mode, vault and lock on but native WORM off, the settings pass here, lose the
    // lock in checkModes() and are refused there.
    if (s.VaultMode && !s.ManualLockMode) {
        error("The server can't running as Vault Mode without Manual Lock Mode, please set both Vault Mode and Manual "
              "Lock Mode");
        return false;
    }
    if (!checkModes(s)) return false;
    info("Server:");
    info("\tService local address =", s.LocalAddress);
    info("\tService port =", s.Port);
    info("\tService path =", s.ServicePath);
    // An empty setting keeps the version that initCommon() put in place.
    if (!s.ClientVersion.empty()) common.clientVersion = s.ClientVersion;
    info("\tAccept lowest client version =", common.clientVersion);
    if (!s.KelmWendalMode) reportServerDetails(s);
    if (!s.CompanyName.empty()) info("\tCompany name =", s.CompanyName);
    // Stands before the edition mode's early return, so the batch time is required in every mode.
    if (s.BatchRunningTime.empty()) {
        criticallog.Println("\tBatch running time doesn't provided!");
        return false;
    }
    if (s.KelmWendalMode) return true;
    reportServerTuning(s);
    return true;
}

bool display(serversideEncryption& s) {
    if (editionMode()) {
        // The edition mode works without server side encryption whatever the configuration says,
        // and the section leaves no line in the log.
        s.UseServersideEncryption = false;
        return true;
    }
    info("Server side encryption:");
    info("\tEnabled:", s.UseServersideEncryption);
    if (!s.UseServersideEncryption) return true;
    info("\tFile Encryption =", s.FileEncrypt);
    // The comparison is exact, so "aes" is refused. With encryption disabled the method is not
    // looked at here.
    if (s.EncryptMethod != "AES" && s.EncryptMethod != "SEED") {
        error("An encrypt method of serverside_encryption required set one of 'AES' or 'SEED'");
        return false;
    }
    info("\tEncrypt method =", s.EncryptMethod);
    info("\tTemporary file for en/decrypting =", s.TempPath);
    return true;
}

bool display(wardlynAppliance& s) {
    info(fmt::sprintf("Wardlyn Appliance. Access duration = %d seconds", s.AccessDuration));
    return true;
}

bool display(kelmS& s) {
    if (editionMode()) return true;
    info("Kelm-S:");
    info("\tRepresented server address =", s.RepresentedServerAddress);
    info("\tRepresented service port =", s.RepresentedServicePort);
    info("\tTakeout document alive path =", s.TakeoutArchivePath);
    return true;
}

bool display(webServer& s) {
    if (editionMode()) return true;
    info("Web service:");
    // The service listens on every interface: this address is only the one
    // that -start, -stop and -status call.
    info("\tLocal address =", s.LocalAddress + " (called by -start, -stop and -status; the service listens on every "
                                               "interface)");
    info("\tPort =", s.Port);
    info("\tPath =", s.ServicePath);
    info(fmt::sprintf("\tTimeout %d(secs)", s.SessionTimeout));
    info(fmt::sprintf("\tAllow IPs for request: %s", s.AllowIPs));
    return true;
}

bool display(vornHQ& s) {
    info("VornHQ:");
    info("\tIN-PROC mode =", s.InProc);
    // An in-process VornHQ has no address to show; for the other case displayConfig() has already
    // made sure that address and port are set.
    if (!s.InProc) {
        info("\tAddress =", s.ServerAddress);
        info("\tPort =", s.Port);
        info("\tMax connections to VornHQ =", s.MaxConnections);
    }
    return true;
}

bool display(database& s) {
    info("Database:");
    info("\tDatabase name =", s.DSN);
    info("\tUID string =", s.User);
    // The conversion to std::string is needed: a bare const char* would pick the bool overload of
    // valueText(), as a pointer converts to bool ahead of a class type, and the line would end in
    // "true" instead of the mask.
    info("\tPWD string =", std::string(kPasswordMask));
    return true;
}

bool display(push& s) {
    info("Push service:");
    info("\tEnabled:", s.Enable);
    if (s.Enable) {
        info("\tDomain =", s.Domain);
        info("\tAddress =", s.ServerAddress);
        info("\tPort =", s.Port);
        info("\tPush port =", s.PushPort);
        return true;
    }
    // Disabled push is refused only for the two appliance modes. When the edition mode has
    // switched push off, this still returns true, since checkModes() lets neither appliance mode
    // through beside it.
    const server& srv = common.VornServerInfo.ServerInfo;
    if (srv.WardlynApplianceMode) {
        criticallog.Println("Push Service must be enabled when the server running as WARDLYN APPLIANCE mode!");
        return false;
    }
    if (srv.KelmApplianceMode) {
        criticallog.Println("Push Service must be enabled when the server running as Kelm Appliance mode!");
        return false;
    }
    return true;
}

bool display(collectInfo& s) {
    info("Collecting:");
    info("\tEnabled:", s.Enable);
    if (s.Enable) {
        info("\tStop when the private folder is full:", s.StopWhenPrivateFolderFull);
        info("\tPush notify interval:", s.PushNotifyInterval, "second(s)");
    }
    return true;
}

bool display(logging& s) {
    info("Log:");
    info("\tPath =", s.Path);
    if (s.KeepDays != 0) {
        info("\tKeep days =", s.KeepDays, "day(s)");
    } else {
        info("\tKeep days = infinite");
    }
    return true;
}

bool display(indexing& s) {
    if (editionMode()) {
        // Changes the setting itself, not just the report, so code that reads Enable later finds
        // indexing off.
        s.Enable = false;
        return true;
    }
    if (!s.Enable) return true;
    info("Indexing:");
    info(fmt::sprintf("\tMax search range for indexing = %d", s.MaxRange));
    info(fmt::sprintf("\tMax search result records = %d", s.MaxResult));
    // With all files on, the extension list is left out of the report.
    if (s.AllFiles) {
        info("\tIndexing for all files");
    } else {
        info(fmt::sprintf("\tExtensions for indexing: %s", s.Exts));
    }
    return true;
}

bool display(statistic& s) {
    if (editionMode()) return true;
    info("Organization activity history:");
    info(fmt::sprintf("\tCollecting while %d days", s.OrganizeActivityHistoryDays));
    info(fmt::sprintf("\tCollecting maximum %d records", s.MaxRecord));
    return true;
}

bool display(kelmAppliance& s) {
    info("Kelm Appliance:");
    info("\tMountpoint =", s.Mountpoint);
    info("\tPrivate folder size =", s.PrivateSize);
    info("\tReset switch GPIO =", s.ResetSwitchGPIO);
    info("\tDetect on-switch time =", s.DetectOnSwitchTime, "nanoseconds(1/1000000000 secs)");
    // A setting made along the way: displayConfig() calls this section only in Kelm appliance
    // mode, so in other modes the name is not set here.
    common.kelmApplianceSharedFolder = ".shared";
    return true;
}

bool display(kelmWendal& s) {
    info("Kelm Wendal:");
    info("\tTOTP Enabled:", s.TOTPEnabled);
    info("\tNative WORM:", s.NativeWORM);
    return true;
}

bool display(imagingConfig& s) {
    info("Imaging:");
    info("\tEnabled:", s.Enable);
    // The path is required only for enabled imaging; a disabled section passes with an empty one.
    if (!s.Enable) return true;
    if (s.IncomingPath.empty()) {
        error("Incoming path required when the Imaging has enabled");
        return false;
    }
    info("\tIncoming path:", s.IncomingPath);
    info("\tJournaling server:", s.JournalingServer);
    info("\tKeep image duration:", s.KeepDuration, "hour(s)");
    return true;
}

bool display(noentryConfig& s) {
    // Made before the early returns, so the object exists in the edition mode and without targets
    // too; it just gets no rules from here then. The grace period is handed over at this point,
    // ahead of the targets.
    common.noenrty = newNoEntry(s.GracePeriod);
    if (editionMode()) return true;
    if (s.Targets.empty()) {
        info("There is no rule for the NO ENTRY");
        return true;
    }
    info("No Entry:");
    info("\tGrace period:", s.GracePeriod, "sec(s)");
    for (const noentryTarget& t : s.Targets) {
        info("\t\tTarget extension: " + t.Ext + " , Notify: " + valueText(t.Notify));
        common.noenrty->addTarget(t.Ext, t.Notify);
    }
    return true;
}

bool display(lcdConfig& s) {
    info("LCD:");
    info("\tTitle:", s.Title);
    info("\tPort:", s.Port);
    // Zero counts as no calibration and gets no line.
    if (s.CalibrationX != 0) info("\tCalibration X:", s.CalibrationX);
    if (s.CalibrationY != 0) info("\tCalibration Y:", s.CalibrationY);
    // The doubled percent sign prints one: a backlight of 50 gives "Backlight: 50%".
    info(fmt::sprintf("\tBacklight: %s%%", valueText(s.Backlight)));
    auto opened = newLcdControl(s.Port);
    // Null stands for no usable LCD, so code that draws has to test the pointer first. The port is
    // opened here, during the report.
    common.lcdcon = opened.err ? nullptr : opened.value;
    if (opened.err) {
        info("\tThis system has no extra LCD, so we will disable LCD functions");
        return false;
    }
    return true;
}

void display(const document& d) {
    // Joined by hand because the line has three values: Ext "abc", Module "m" and AlwaysWarning
    // false give "\tabc : m   false".
    info("\t" + d.Ext + " : " + d.Module + "   " + valueText(d.AlwaysWarning));
}

bool display(lockPolicy& s) {
    if (editionMode() || s.DocumentInfos.empty()) return true;
    info("Loaded the lock policies");
    for (const document& d : s.DocumentInfos) display(d);
    return true;
}

// Stops at the first refusal that matters, so sections after it are neither logged nor set up.
// Only the server, encryption and secure mode sections can end start-up through their result; the
// other refusals are tests made here across sections.
bool displayConfig() {
    vornServer& c = common.VornServerInfo;
    // A reference on purpose: display(c.ServerInfo) changes modes in the same object, and the
    // tests below have to see the changed values. A copy taken here would still hold the
    // configured ones.
    const server& s = c.ServerInfo;
    if (!display(c.ServerInfo)) return false;
    if (!display(c.ServersideEncryption)) return false;
    if (s.WardlynApplianceMode && !s.KelmWendalMode) display(c.WardlynAppliance);
    if (s.SecureMode && !display(c.KelmSInfo)) return false;
    // The web section's refusals are its own report lines: the client service
    // still runs without the web server, so start-up goes on.
    if (c.WebServerInfo.Port != 0) display(c.WebServerInfo);
    // Address and port are needed only when VornHQ runs outside this process; in-process mode
    // passes with both unset.
    if (!c.VornHQInfo.InProc && (c.VornHQInfo.ServerAddress.empty() || c.VornHQInfo.Port == 0)) {
        error("VornHQ Server address and it's port must be set before running VornServer");
        return false;
    }
    // The server section tested this before the edition mode set the lock mode.
    if (s.VaultMode && !s.ManualLockMode) {
        error("The sever can't running as Vault Mode without Manual Lock Mode, please set both Vault Mode and Manual "
              "Lock Mode");
        return false;
    }
    // Tested after the Kelm-S section was written, so the log already shows which of the three
    // values is missing.
    if (s.SecureMode && (c.KelmSInfo.RepresentedServerAddress.empty() || c.KelmSInfo.RepresentedServicePort == 0 ||
                         c.KelmSInfo.TakeoutArchivePath.empty())) {
        error("The server can't running as Secure Mode without setup the represented server address, represented "
              "service port and takeout archive path!");
        return false;
    }
    // These sections report, and a false from push, imaging or the LCD is
    // already logged by them; none of them keeps the server from serving, so
    // their results do not stop start-up.
    display(c.VornHQInfo);
    display(c.DatabaseInfo);
    display(c.PushInfo);
    display(c.Collect);
    display(c.LogInfo);
    display(c.IndexingInfo);
    display(c.StatisticInfo);
    if (s.KelmApplianceMode) display(c.KelmAppliance);
    if (s.KelmWendalMode) display(c.KelmWendal);
    if (s.KelmApplianceMode) display(c.Imaging);
    display(c.NoEntry);
    // The title acts as the switch: with an empty one the port is not opened and common.lcdcon
    // keeps its earlier value.
    if (s.KelmApplianceMode && !c.LCD.Title.empty()) display(c.LCD);
    // Looks at the method even when encryption is disabled, so it is stricter than the encryption
    // section: "SEED" passes there but ends start-up on the Kelm appliance.
    if (s.KelmApplianceMode && c.ServersideEncryption.EncryptMethod != "AES") {
        error(fmt::sprintf("The encryption method '%s' can't be used with Kelm Appliance mode",
                           c.ServersideEncryption.EncryptMethod));
        return false;
    }
    display(common.LockPolicyInfo);
    return true;
}

}  // namespace vorn
