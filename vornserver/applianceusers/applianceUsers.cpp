#include "vornserver/applianceusers/applianceUsers.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <string_view>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/lcdControl.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/imaging/imagingCommon.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/fileTree.h"

namespace vorn {

std::optional<std::string> applianceRefusal(const session& s, applianceRole role) {
    if (!common.VornServerInfo.ServerInfo.KelmApplianceMode) return applianceText::notCompatible;
    if (!s.logined) return applianceText::loginFirst;
    if (role == applianceRole::administrator && !s.kelmApplianceAdministrator) {
        return applianceText::administratorOnly;
    }
    if (role == applianceRole::ordinaryUser && s.kelmApplianceAdministrator) {
        return applianceText::cannotChangeAdministratorPassword;
    }
    return std::nullopt;
}

void applianceAnswer(varBool& result, varText& resultText, bool ok, const std::string& text) {
    result.set(ok);
    resultText.v = text;
}

bool wrappablePassword(const std::string& password) { return password.size() <= 32; }

std::string privateFolderOf(const std::string& userID) {
    // The imaging incoming folders follow the same rule for a user ID.
    if (!validImagingUser(userID)) return "";
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    auto confined = vesk::ConfineFullPath(root, vesk::JoinPath(vesk::JoinPath(root, ".private"), userID));
    if (!confined.ok()) {
        warnlog.Printf("The private folder of the user '%s' would lead out of the storage. %s", userID,
                       confined.err.text());
        return "";
    }
    return confined.value;
}

// The private folders are made and removed only in "<service_path>/.private"
// itself, with no link followed: clients reach the storage root, and could
// move that folder away and put a link to another folder in its place.

void makePrivateFolder(const std::string& userID) {
    const std::string folder = privateFolderOf(userID);
    if (folder.empty()) return;
    const vesk::HeldPath held = holdMadeEntry(folder);
    if (!held.folder || !vesk::files::MakeFolderAt(held.folder.get(), held.name, 0766)) {
        warnlog.Printf("Can't make the private folder '%s'. %s", folder, vesk::io::ErrnoText(errno));
    }
}

void removePrivateFolder(const std::string& userID) {
    const std::string folder = privateFolderOf(userID);
    if (folder.empty()) return;
    auto held = vesk::HoldJudged(common.VornServerInfo.ServerInfo.ServicePath, folder);
    struct stat st {};
    if (!held.ok() || held.value.StatEntry(st) != 0) {
        if (errno != ENOENT) {
            warnlog.Printf("Can't reach the private folder '%s'. %s", folder, vesk::io::ErrnoText(errno));
        }
        return;
    }
    (void)removeHeld(held.value, folder);  // what it cannot remove it logs
}

namespace {

template <class F>
void imagingStep(const char* what, const std::string& userID, F step) {
    try {
        step();
    } catch (const std::exception& e) {
        errlog.Printf("Can't %s the image incoming folder of the user '%s'. %s", what, userID, e.what());
    }
}

}  // namespace

void addImagingUser(const std::string& userID) {
    imagingStep("add", userID, [&] { imagingAddUser(userID); });
}

void removeImagingUser(const std::string& userID) {
    imagingStep("remove", userID, [&] { imagingRemoveUser(userID); });
}

namespace {

// Whether user_info takes two IDs for one: it compares them without regard to
// case and to trailing blanks, so a login may have named the user either way.
bool sameUserID(std::string_view a, std::string_view b) {
    auto trimmed = [](std::string_view id) {
        const size_t end = id.find_last_not_of(' ');
        return end == std::string_view::npos ? std::string_view() : id.substr(0, end + 1);
    };
    return lowerText(trimmed(a)) == lowerText(trimmed(b));
}

}  // namespace

void logoutUser(const std::string& userID) {
    std::lock_guard lock(sessionsSync);
    for (auto& [key, s] : sessions) {
        if (!sameUserID(s->userID, userID)) continue;
        std::lock_guard own(s->sessionSync);
        s->logined = false;
        s->kelmApplianceAdministrator = false;
    }
}

void showApplianceInfo(const std::string& text) { showOnScreen(text, lcdGreen); }

}  // namespace vorn
