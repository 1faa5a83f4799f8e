#include "vornserver/files/trOpenFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/files/handleFile.h"
#include "vornserver/files/requestSession.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protection/instantAccess.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {
namespace {

constexpr mode_t fileMode = 0666;
constexpr mode_t folderMode = 0766;

openFileAnswer refuse(int level, std::string text) { return {0, level, vesk::fail(std::move(text))}; }

bool frozen(session* s, const vesk::ConfinedPath& path) {
    return s != nullptr && s->freeze && s->freeze->IsFrozenFile(path.named, path.resolved);
}

const char* wormReopenText = "Can't reopen the file as a read-write mode in Native WORM mode";

}  // namespace

openFileAnswer globalOpenFile(const std::string& sessionID, const std::string& userID, const std::string& orgID,
                              const std::string& filePath, const std::string& clientMountedLetter, bool readonly,
                              bool existOnly, bool directory, bool silenceMode, int64_t accessDuration,
                              const std::string& clientAddress, int logAPI, uint32_t processHash, session* s) {
    if (s != nullptr) {
        std::string message;
        if (!requestSessionValid(*s, sessionID, message)) return refuse(failLevelWarn, message);
        heartbeat(sessionID);
    }
    const auto& conf = common.VornServerInfo;
    // The path's links are resolved once, for every check that judges that form too.
    auto confined = filePath.empty() ? vesk::Result<vesk::ConfinedPath>{{}, vesk::fail(invalidRequestText)}
                                     : serverPathsOf(filePath, true, true);
    if (!confined.ok()) return refuse(failLevelWarn, "Invalid Request");
    const std::string& path = confined.value.named;
    // Refusals name the path as the client sent it, never the storage's layout.
    const std::string shown = clientPathOf(path);

    if (!isAccessiblePathEx(orgID, userID, path, confined.value.resolved)) {
        return refuse(failLevelInfo, "The path can't be accessed by the user");
    }
    // The folder judged is held by its descriptor, the one the walk opened
    // where the decision judged it: the open, and every later reopen of the
    // handle, goes through it, wherever its path leads by then. A folder
    // reached through a link is opened here instead, and one that lies
    // elsewhere already was moved since it was judged. A folder that is
    // missing lets the open fail as it would.
    auto held = vesk::HoldJudged(conf.ServerInfo.ServicePath, confined.value, confined.value.resolved);
    const int heldErr = held.ok() ? 0 : errno;
    if (heldErr == EACCES) return refuse(failLevelInfo, "The path can't be accessed by the user");
    waitForEncryptSwitchingFile(path);

    int flags = 0;
    if (!existOnly) {
        if (s != nullptr && s->isReadonlyFile(path)) {
            return refuse(failLevelInfo,
                          fmt::sprintf("Requested create a file '%s' but the drive type is READONLY, so the request "
                                       "has been denied",
                                       shown));
        }
        if (frozen(s, confined.value)) {
            return refuse(failLevelInfo, fmt::sprintf("Requested create a file '%s' but the folder where the place "
                                                      "consists the path has been frozen",
                                                      shown));
        }
        flags = O_CREAT;
    }

    const bool created = isCreatedFile(sessionID, path);
    const std::string locker = whoisLockedFile(path);
    const bool coauthor = isCoauthorFile(path);
    const bool ransomware = s != nullptr && s->isRansomwarePrevention(clientMountedLetter, path);
    if (!ransomware) {
        if (!readonly) flags |= O_RDWR;
    } else if (!directory && !readonly) {
        // In this order: the pair-lock question remembers its hit in the
        // client session, so it is asked only when nothing before it allowed.
        if (!silenceMode || created || coauthor || (!locker.empty() && locker == userID) ||
            isPairLockedFile(sessionID, path)) {
            flags |= O_RDWR;
        }
    }
    const bool readWrite = (flags & O_RDWR) != 0;

    const bool wendal = conf.ServerInfo.KelmWendalMode;
    const bool nativeWorm = wendal && conf.KelmWendal.NativeWORM;
    // A write-once file is written only by the session that made it: neither
    // a read-write reopen nor a create-style open of an existing file.
    const auto createdHere = [&] { return s != nullptr && isCreatedFile(s->sessionID, path); };
    if (nativeWorm && s != nullptr && !createdHere()) {
        if ((existOnly && readWrite) || (!existOnly && !directory && vesk::files::Exists(path))) {
            return refuse(failLevelInfo, wormReopenText);
        }
    }

    const int64_t handle = reserveFileHandle();
    if (readWrite) {
        if (!reserveWriteHoldFile(handle, userID, path)) {
            rollbackFileHandle(handle);
            return refuse(failLevelInfo,
                          fmt::sprintf("Can't open file the '%s' because the file held by the other process", shown));
        }
        if (common.kelmApplianceBackingup.load()) {
            releaseHoldFile(handle);
            const std::string eng = fmt::sprintf("'%s' has been locked due to backing up the storage", shown);
            if (s != nullptr) {
                pushReportEx(userID, fmt::sprintf("백업 중이기 때문에 '%s'를(을) 열 수 없습니다.", shown), eng, "");
            }
            return refuse(failLevelWarn, eng);
        }
    }

    // Only what this call makes counts as made: a create-style open tries an
    // exclusive create first and falls back to the existing file, so an
    // existing file keeps its rules.
    bool madeNew = false;
    vesk::UniqueFd fd;
    const auto openFailed = [&](int err, const char* text) {
        isErr(vesk::io::SystemError(err));
        releaseHoldFile(handle);
        return refuse(failLevelErr, fmt::sprintf(text, shown));
    };
    // Asked right before the change: the kept names of the folder take the
    // new one only when nothing else changed the folder meanwhile.
    // Stamped by the folder held, unless a link lies on the way to it.
    const int namesFolder = held.ok() && held.value.real == path ? held.value.folder.get() : -1;
    const bool namesKnown = !existOnly && folderNamesCurrent(path, namesFolder);
    const auto openPath = [&](int how) {
        if (!held.ok()) {
            errno = heldErr;
            return vesk::UniqueFd();
        }
        return held.value.OpenEntry(how, fileMode);
    };
    if (directory && !existOnly) {
        if (held.ok() && ::mkdirat(held.value.folder.get(), held.value.name.c_str(), folderMode) == 0) {
            madeNew = true;
        } else {
            const int err = held.ok() ? errno : heldErr;
            struct stat made {};
            if (err != EEXIST || held.value.StatEntry(made) != 0 || !S_ISDIR(made.st_mode)) {
                return openFailed(err, "Create a directory '%s' has been failed");
            }
        }
    } else if (existOnly) {
        fd = openPath(flags | O_CLOEXEC);
        if (!fd) isErr(vesk::io::SystemError(errno));  // a probe of a missing path still answers a handle
    } else {
        fd = openPath(flags | O_EXCL | O_CLOEXEC);
        if (fd) {
            madeNew = true;
        } else if (errno == EEXIST) {
            if (nativeWorm && s != nullptr && !createdHere()) {
                releaseHoldFile(handle);
                return refuse(failLevelInfo, wormReopenText);
            }
            fd = openPath((flags & ~O_CREAT) | O_CLOEXEC);
        }
        if (!fd) return openFailed(errno, directory ? "Create a directory '%s' has been failed"
                                                    : "Create a file '%s' has been failed");
    }

    if (madeNew && namesKnown) enteredName(path, namesFolder);

    // The container's header goes only to a file without content: over an
    // existing plain file it would overwrite its first bytes.
    if (fd && !existOnly && !directory && fileEncryptionCheck(path).encryptPolicy) {
        struct stat st {};
        const auto container = common.encryptFile.load();
        if (container && (madeNew || (::fstat(fd.get(), &st) == 0 && st.st_size == 0))) {
            container->WriteHeader(fd.get(), 0);  // a failure leaves a plain empty file, converted on first use
        }
    }

    // The handle's size is the judged file's: its descriptor, or for a
    // folder made or probed the entry where it was judged, never its path
    // looked up again.
    struct stat opened {};
    const bool stated = fd ? ::fstat(fd.get(), &opened) == 0 : held.ok() && held.value.StatEntry(opened) == 0;
    setFileHandle(sessionID, path, flags, fileMode, processHash, handle,
                  stated ? static_cast<int64_t>(opened.st_size) : 0);
    if (held.ok()) {
        keepJudged(handle, std::make_shared<const judgedHandle>(
                               judgedHandle{sessionID, pathUser{orgID, userID}, std::move(held.value)}));
    }
    if (isInstantAccessMode(processHash, path)) setInstantAccessModeFileHandle(processHash, path, handle);
    const auto unbind = [&](int level, std::string text) {
        releaseHoldFile(handle);
        removeFileHandle(sessionID, handle);
        forgetJudged(handle, sessionID);
        return refuse(level, std::move(text));
    };

    if (!existOnly) {
        if (s != nullptr && wendal && !nativeWorm && frozen(s, confined.value)) {
            return unbind(failLevelWarn,
                          fmt::sprintf(directory ? "Create the directory '%s' has been failed because of the folder "
                                                   "where the place consists the path has been frozen"
                                                 : "Create the file '%s' has been failed because of the folder "
                                                   "where the place consists the path has been frozen",
                                       shown));
        }
        if (madeNew) {
            const bool removeWhenClose = nativeWorm ? true : !silenceMode;
            logOnDBEx(userID, s != nullptr ? s->corporationID : "0", s != nullptr ? s->folderID : "0", clientAddress,
                      path, path, directory ? "MD" : "CF", 0, logAPI);
            if (!registerCreatedFile(sessionID, path, removeWhenClose, accessDuration)) {
                if (s != nullptr) pushReportSessionRegistrationRequired(userID);
                return unbind(failLevelWarn,
                              fmt::sprintf(directory ? "Create the directory '%s' has been failed because couldn't "
                                                       "found the session ID"
                                                     : "Create the file '%s' has been failed because couldn't found "
                                                       "the session ID",
                                           shown));
            }
            infolog.Printf(directory ? "User [%s] Create the directory '%s'" : "User [%s] Create the file '%s'",
                           getUserName(userID), path);
        }
    }
    if (readonly) holdFile(handle, 0, path, userID, true);

    // Kept for a plain file only: a container, or a file the policy wants
    // converted, is met by the handle's first request as before.
    const auto plainFile = [&] {
        const fileEncryptionState state = fileEncryptionCheck(path);
        return !state.encryptPolicy && !state.fileEncrypted;
    };
    if (s != nullptr && fd && stated && S_ISREG(opened.st_mode) && plainFile()) {
        fileHandleAnswer kept;
        kept.path = path;
        kept.flag = flags;
        keepFile(*s, handle, kept, std::move(fd), nullptr, &opened);
    }

    statCount(statNames::OpenFiles, true);
    statString(statNames::OpenFileList, path, true);
    return {handle, failLevelNone, {}};
}

void trOpenFile::setVars() {
    sessionbase::setVars();
    req = {&path, &readonly, &existOnly, &directory, &sessionID, &silenceMode, &ticketID, &clientMountedLetter,
           &processHash};
    res.push_back(&handle);
}

bool trOpenFile::process(session& s) {
    if (wrongClientVersion(s)) {
        warnL(s, "Wrong client version");
        pushClientVersionNotice(s.userID);
    }
    const openFileAnswer a =
        globalOpenFile(sessionID.v, s.userID, s.orgID, path.v, clientMountedLetter.v, readonly.get(), existOnly.get(),
                       directory.get(), silenceMode.get(), s.accessDuration, s.clientAddress, 0,
                       static_cast<uint32_t>(processHash.v), &s);
    if (a.err) {
        handle.v = 0;
        return failEx(a.level, s, "%s", a.err.text());
    }
    succeed();
    handle.v = a.handle;
    return true;
}

}  // namespace vorn
