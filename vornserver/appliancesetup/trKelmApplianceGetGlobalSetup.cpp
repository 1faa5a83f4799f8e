/*
 * Tells a client how the appliance is set up and what state it is in. After the mode check,
 * process fills the response from three sources: the settings store in common.props, the
 * configuration held in common, and a run of the update program, whose answer file is read back as
 * JSON. That run goes through kelmApplianceUpdatable to checkUpdatable and readUpdatableOut. An
 * answer file that cannot be read or parsed is logged and counts as no update, so the rest of the
 * response still goes out.
 */
#include "vornserver/appliancesetup/trKelmApplianceGetGlobalSetup.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "vesk/base/io.h"
#include "vesk/base/sharedRun.h"
#include "vesk/json/json.h"
#include "vesk/props/props.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/updateClient.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"

namespace vorn {

namespace {

// The update program writes a few bytes; more is no answer of it.
constexpr size_t maxUpdatableOut = 1 << 20;

vesk::Result<std::string> readUpdatableOut(const std::string& path) {
    struct stat st;
    vesk::Result<vesk::UniqueFd> fd = vesk::io::OpenRegular(path, st);
    if (!fd.ok()) return {"", fd.err};
    // Checked before the buffer is made, so an oversized file costs no memory. The limit itself
    // passes: 1048576 bytes are read, 1048577 are refused.
    if (static_cast<size_t>(st.st_size) > maxUpdatableOut) return {"", vesk::fail("the file is too large")};
    std::string text(static_cast<size_t>(st.st_size), '\0');
    vesk::Result<size_t> n = vesk::io::ReadFull(fd.value.get(), text.data(), text.size());
    if (!n.ok()) return {"", n.err};
    // A file that shrank after its size was taken yields fewer bytes than the buffer holds; the
    // cut drops the NUL characters left at the end, which JSON does not allow.
    text.resize(n.value);
    return {text, {}};
}

bool checkUpdatable() {
    const std::string out = vesk::JoinPath(common.configPath, "updatable.out");
    if (vesk::Error err = runUpdateClient({"-config", common.configPath, "-updatecheck", "-out", out})) {
        errlog.Printf("Can't check updatable through the updateclient. %s", err.text());
    }
    vesk::Result<std::string> text = readUpdatableOut(out);
    if (!text.ok()) {
        infolog.Printf("Can't read the output file '%s' of updateclient. %s", out, text.err.text());
        return false;
    }
    vesk::Result<nlohmann::json> doc = vesk::json::Decode(text.value);
    std::string wrong;
    // The order of these checks matters: operator[] with a key throws on an array or a number, and
    // on an object it would insert a missing key, so is_object and contains come first. A missing
    // key is no error.
    if (!doc.ok()) {
        wrong = doc.err.text();
    } else if (!doc.value.is_object()) {
        wrong = "not a JSON object";
    } else if (doc.value.contains("updatable_files") && !doc.value["updatable_files"].is_number_integer()) {
        wrong = "updatable_files is not an integer";
    }
    if (!wrong.empty()) {
        errlog.Printf("Can't read a file '%s' as JSON format that the output file of updateclient. %s", out, wrong);
        return false;
    }
    const auto files = doc.value.find("updatable_files");
    // {"updatable_files": 3} gives true; 0, a negative count or an object without the key gives
    // false.
    return files != doc.value.end() && files->get<int64_t>() > 0;
}

}  // namespace

bool kelmApplianceUpdatable() {
    // KAGG needs no login: callers that arrive while a check runs share its
    // answer instead of each starting the update program (and holding it up to
    // its time limit), so no number of them piles up more than one program.
    static vesk::SharedRun<bool> checks;
    return checks.run(checkUpdatable, [] {
        infolog.Printf("An update check through the updateclient is running already; this one shares its result");
    });
}

std::string kelmAppliancePushAddress(const std::string& configured, const std::string& localAddress) {
    if (!configured.empty() && configured != "localhost") return configured;
    return localAddress.substr(0, localAddress.find(':'));
}

void trKelmApplianceGetGlobalSetup::setVars() {
    base::setVars();
    // The list holds the addresses of the fields, so process can fill them later. Its order is the
    // order on the wire: swapping two entries would make clients read one field as the other.
    res = {&result,        &resultText,        &serverName,     &preparingStorage, &setAdministrator, &fileEncryption,
           &backupEnabled, &restoreEnabled,    &updateEnabled,  &pushEnabled,      &pushServerAddress, &pushServerPort,
           &pushDomain,    &storageNotReady,   &buildstamp,     &githash};
}

bool trKelmApplianceGetGlobalSetup::process(session& s) {
    // Set before the early return below, so that a refusal carries these flags as false too.
    for (varBool* flag : {&preparingStorage, &setAdministrator, &fileEncryption, &backupEnabled, &restoreEnabled,
                          &updateEnabled, &pushEnabled, &storageNotReady}) {
        flag->set(false);
    }
    if (!common.VornServerInfo.ServerInfo.KelmApplianceMode) {
        applianceAnswer(result, resultText, false, applianceText::notCompatible);
        return true;
    }
    // Comes after the mode check, so a server in another mode does not start the update program.
    // The answer waits until the check is done.
    updateEnabled.set(kelmApplianceUpdatable());
    vesk::props::Props& props = *common.props;
    serverName.v = props.StringEx("kelm_appliance_server_name", "");
    preparingStorage.set(props.BoolEx("kelm_appliance_preparing_harddisk", false));
    setAdministrator.set(props.BoolEx("kelm_appliance_administrator_assigned", false));
    fileEncryption.set(props.BoolEx("file_encryption", false));
    // One setting decides both flags: backup and restore are on together as soon as a storage is
    // named.
    const bool backupDevice = !props.StringEx("kelm_appliance_backup_restore_storage", "").empty();
    backupEnabled.set(backupDevice);
    restoreEnabled.set(backupDevice);
    storageNotReady.set(props.BoolEx("kelm_appliance_storage_not_ready", false));
    buildstamp.v = common.buildstamp;
    githash.v = common.githash;

    const auto& push = common.VornServerInfo.PushInfo;
    pushEnabled.set(push.Enable);
    pushServerAddress.v = kelmAppliancePushAddress(push.ServerAddress, s.localAddress);
    pushServerPort.v = static_cast<int16_t>(push.PushPort);
    pushDomain.v = push.Domain;
    applianceAnswer(result, resultText, true, applianceText::success);
    return true;
}

}  // namespace vorn
