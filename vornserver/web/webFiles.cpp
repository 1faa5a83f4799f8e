// The file routes of the web interface: listings, sizes and times, folder and
// file creation, reading through a handle, downloads, moves, copies, folder
// trees, the forced unlock and the PDF conversion.
//
// Every server path a request names is confined under the storage root first;
// a path that leads outside it is answered exactly as a missing one, so a
// browser learns nothing of the machine beyond the storage. Then it takes the
// wire's access decision for the browser's user: what the user may not read is
// missing too, and listings and trees leave it out, as the wire's listing
// does. Listings and trees take links as themselves and never enter them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/hash.h"
#include "vesk/files/files.h"
#include "vesk/json/json.h"
#include "vesk/pdf/pdf.h"
#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/files/globalMoveFile.h"
#include "vornserver/files/trCreateDirectory.h"
#include "vornserver/files/trCreateFile.h"
#include "vornserver/files/trOpenFile.h"
#include "vornserver/files/trReadFile.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/privateConversion.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/webFiles.h"

namespace vorn {

namespace {

constexpr int webAPI = 2;
constexpr int64_t webAccessDuration = 3600;

const std::string& storageRoot() { return common.VornServerInfo.ServerInfo.ServicePath; }

// The request's `path` with its required-argument refusal: empty when answered.
std::string requiredPath(vesk::web::Param& param, const char* route) {
    std::string path = param.GetParam("path");
    if (path.empty()) {
        warnlog.Printf("Invalid requested through WEB API for %s", route);
        param.Fail("Invalid request, the argument 'path' required");
    }
    return path;
}

// One entry of a listed folder: its name, which ends with a NUL in the
// listing's store so that the *at calls take it as it is, and its own status.
struct entryInfo {
    std::string_view name;
    const struct stat* st;
};

// A folder's entries in name order. The names sit one after another in one
// store and only small references are sorted: a folder of many entries costs
// no allocation an entry and no moves of whole status records.
struct folderListing {
    std::vector<char> names;         // each name and its NUL, in the order read
    std::vector<struct stat> stats;  // in the same order
    std::vector<entryInfo> byName;
};

// The entries of a folder, each as itself (a link is not followed); an entry
// that vanishes while listed is left out. None with the errno in `err` when
// the folder cannot be read.
std::optional<folderListing> readFolder(vesk::UniqueFd fd, int& err) {
    DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
    if (dir == nullptr) {
        err = errno;
        return std::nullopt;
    }
    (void)fd.release();
    folderListing l;
    std::vector<std::size_t> starts;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        // The server's unfinished files are its own: no client sees them.
        if (name == "." || name == ".." || vesk::ServerTemporaryName(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            starts.push_back(l.names.size());
            l.names.insert(l.names.end(), name.begin(), name.end() + 1);
            l.stats.push_back(st);
        }
        errno = 0;
    }
    err = errno;
    ::closedir(dir);
    if (err != 0) return std::nullopt;
    // The stores are complete: references into them stay valid from here on,
    // moves of the listing included.
    l.byName.reserve(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : l.names.size();
        l.byName.push_back({std::string_view(l.names.data() + starts[i], end - starts[i] - 1), &l.stats[i]});
    }
    std::sort(l.byName.begin(), l.byName.end(), [](const entryInfo& a, const entryInfo& b) { return a.name < b.name; });
    return l;
}

// Judges the entries of one listed folder for the listing's user. An entry
// that is no link and cannot be a secret folder itself lies where its folder
// lies, under the folder's secret folders alone, so the folder's answer, taken
// once, serves every such entry; the others are judged one by one.
class entryJudge {
public:
    entryJudge(const std::optional<pathUser>& who, vesk::PathResolver& resolver, const std::string& folder)
        : who_(who), resolver_(resolver), folder_(folder),
          judging_(who.has_value() && common.VornServerInfo.ServerInfo.SecretFolderSupport) {}

    bool shows(std::string_view name, const struct stat& own) {
        if (!judging_) return true;
        if (!S_ISLNK(own.st_mode) && !mayBeSecretFolder(name)) {
            if (folder() == answer::shown) return true;
            if (folder() == answer::hidden) return false;
        }
        return webShows(who_, resolver_, folder_, name, own);
    }

private:
    enum class answer { untaken, shown, hidden, apart };

    answer folder() {
        if (folderAnswer_ == answer::untaken) {
            // A folder that no longer lies where it was listed leaves each
            // entry to its own walk.
            const vesk::Result<std::string> real = resolver_.Resolve(folder_);
            if (real.err || real.value != folder_) {
                folderAnswer_ = answer::apart;
            } else {
                folderAnswer_ = isAccessiblePathEx(who_->orgID, who_->userID, folder_, folder_) ? answer::shown
                                                                                              : answer::hidden;
            }
        }
        return folderAnswer_;
    }

    const std::optional<pathUser>& who_;
    vesk::PathResolver& resolver_;
    const std::string& folder_;
    const bool judging_;
    answer folderAnswer_ = answer::untaken;
};

int typeOf(const struct stat& st) { return S_ISDIR(st.st_mode) ? 1 : 2; }

// The folder open on `fd`, which lies at `folder`, and `depth` levels below
// it: each sub-folder is opened relative to its parent with no link followed.
nlohmann::json subFolders(const std::optional<pathUser>& who, vesk::PathResolver& resolver, int fd,
                          const std::string& folder, int64_t depth) {
    nlohmann::json list = nlohmann::json::array();
    int err = 0;
    auto listing = readFolder(vesk::UniqueFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), err);
    if (!listing) return list;
    entryJudge judge(who, resolver, folder);
    for (const entryInfo& e : listing->byName) {
        if (e.name == ".trash" || !S_ISDIR(e.st->st_mode) || !judge.shows(e.name, *e.st)) continue;
        nlohmann::json below = nlohmann::json::array();
        if (depth != 0) {
            vesk::UniqueFd sub(::openat(fd, e.name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) continue;  // gone, or no longer a folder
            below = subFolders(who, resolver, sub.get(), vesk::JoinPath(folder, e.name), depth - 1);
        }
        list.push_back({{std::string(e.name), std::move(below)}});
    }
    return list;
}

// The plain form of the container open on `source` (`path` in errors) in a
// new file of the private temporary folder, open for reading and already
// unlinked.
vesk::Result<vesk::UniqueFd> decryptedCopy(int source, const std::string& path, const std::string& folder) {
    auto cipher = common.encryptFile.load();
    if (!cipher) {
        // No client has logged in since start-up: the container is built from
        // the stored key here, as a login would build it.
        buildEncryptFile();
        cipher = common.encryptFile.load();
    }
    if (!cipher) return {vesk::UniqueFd(), vesk::fail("The file cipher is not ready")};
    const vesk::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {vesk::UniqueFd(), vesk::io::SystemError(errno)};
    const std::string name = vesk::MakeUniqueName("download");
    auto done = cipher->DecryptFile(source, path, dir.get(), name);
    vesk::UniqueFd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const int openErr = errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    if (done.err) return {vesk::UniqueFd(), done.err};
    if (!in) return {vesk::UniqueFd(), vesk::io::SystemError(openErr)};
    return {std::move(in), {}};
}

}  // namespace

std::optional<std::string> webServerPath(const std::string& path) {
    auto confined = vesk::ConfineFullPath(storageRoot(), path);
    if (confined.err) return std::nullopt;
    return confined.value;
}

std::optional<pathUser> webPathUser(const webSession& ws) {
    const webSessionState s = ws.state();
    if (s.superLogined) return std::nullopt;
    return pathUser{s.orgID, s.userID};
}

webJudged webJudge(const std::optional<pathUser>& who, const std::string& path, pathUse use) {
    // The confining walk gives the resolved form the judgement takes.
    auto confined = vesk::ConfineAndResolveFull(storageRoot(), path);
    if (confined.err) return {};
    webJudged j{std::move(confined.value.named)};
    auto held = vesk::HoldResolved(storageRoot(), confined.value.resolved);
    if (held.ok()) j.held = std::move(held.value);
    if (who) j.why = judgePath(*who, *j.path, use, j.held ? j.held->real : confined.value.resolved);
    return j;
}

webJudged webJudge(const webSession& ws, const std::string& path, pathUse use) {
    return webJudge(webPathUser(ws), path, use);
}

bool webShows(const std::optional<pathUser>& who, vesk::PathResolver& resolver, const std::string& folder,
              std::string_view name, const struct stat& own) {
    if (!who || !common.VornServerInfo.ServerInfo.SecretFolderSupport) return true;
    const std::string path = vesk::JoinPath(folder, name);
    const vesk::Result<std::string> resolved = resolver.Resolve(path, own);
    return !resolved.err && isAccessiblePathEx(who->orgID, who->userID, path, resolved.value);
}

std::string systemErrorText(const std::string& path, int err) {
    return fmt::sprintf("%s: %s", vesk::strutils::LogCut(path), vesk::io::ErrnoText(err));
}

std::optional<struct stat> webStat(const webSession& ws, const std::string& path, int& err) {
    const webJudged full = webJudge(ws, path, pathUse::read);
    struct stat st {};
    if (!full.reachable()) {
        err = ENOENT;
        return std::nullopt;
    }
    if (full.held->StatEntry(st) != 0) {
        err = errno;
        return std::nullopt;
    }
    return st;
}

std::string webTimeText(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::sprintf("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
}

void appendWebTime(std::string& out, std::time_t t) {
    // Years 1970 to 9999 by arithmetic on days (a listing takes one an entry,
    // and the C library's conversion takes a process-wide lock); the rest as
    // webTimeText writes them.
    constexpr std::time_t lastSecond = 253402300799;  // 9999/12/31 23:59:59
    if (t < 0 || t > lastSecond) {
        out += webTimeText(t);
        return;
    }
    const std::int64_t days = t / 86400, seconds = t % 86400;
    // Civil date from days since 1970-01-01, in 400-year eras starting in March.
    const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[] = "0000/00/00 00:00:00";
    auto put = [&](std::size_t at, std::int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = char('0' + value % 10);
    };
    put(0, year, 4);
    put(5, month, 2);
    put(8, day, 2);
    put(11, seconds / 3600, 2);
    put(14, seconds / 60 % 60, 2);
    put(17, seconds % 60, 2);
    out.append(text, sizeof text - 1);
}

void webLog(int level, const webSession& ws, const std::string& message) {
    vesk::Logger* log = nullptr;
    switch (level) {
        case 1: log = &infolog; break;
        case 2: log = &warnlog; break;
        case 3: log = &errlog; break;
        case 4: log = &criticallog; break;
        default: return;
    }
    log->Printf("WEB API: User [%s] %s", getUserName(ws.state().userID),
                vesk::strutils::LogCut(message, webTextBytes));
}

void webDoc::getFiles(vesk::web::Param& param, webSession& ws) {
    const std::string path = requiredPath(param, "getFiles");
    if (path.empty()) return;
    const std::optional<pathUser> who = webPathUser(ws);
    const webJudged full = webJudge(who, path, pathUse::read);
    if (!full.reachable()) return (void)param.Fail(systemErrorText(path, ENOENT));
    int err = 0;
    auto listing = readFolder(full.held->OpenEntry(O_RDONLY | O_DIRECTORY), err);
    if (!listing) return (void)param.Fail(systemErrorText(path, err));
    vesk::PathResolver resolver(storageRoot());
    // Each entry is judged where the folder listed lies.
    entryJudge judge(who, resolver, full.held->real);
    // The answer is written straight into one buffer, in the form the JSON
    // writer gives the same document (keys in byte order, texts escaped by
    // it), instead of building a document of a hundred thousand objects first.
    // What an entry takes besides its name: the keys, the time and the size.
    constexpr std::size_t entryBytes = 92;
    std::string doc;
    doc.reserve(listing->byName.size() * entryBytes + listing->names.size() + 64);
    doc += "{\"files\":[";
    bool first = true;
    for (const entryInfo& e : listing->byName) {
        if (!judge.shows(e.name, *e.st)) continue;
        if (!first) doc += ',';
        first = false;
        doc += "{\"last_modified_at\":\"";
        appendWebTime(doc, e.st->st_mtime);
        doc += "\",\"name\":";
        vesk::json::AppendText(doc, e.name);
        doc += ",\"size\":";
        char number[24];
        doc.append(number, std::to_chars(number, number + sizeof number, int64_t(e.st->st_size)).ptr);
        doc += ",\"type\":";
        doc += char('0' + typeOf(*e.st));
        doc += '}';
    }
    // What Success adds to every answer.
    doc += "],\"message\":\"success\",\"result\":true}\n";
    param.SendJSON(std::move(doc));
}

// /getFileSize, and with `info` /getFileInfo: the path's own status.
// A file-layer error logged at its level and answered with its text; false when there is none.
static bool fileLayerRefused(vesk::web::Param& param, const webSession& ws, int level, const vesk::Error& err) {
    if (!err) return false;
    webLog(level, ws, err.text());
    param.Fail(vesk::strutils::LogCut(err.text(), webTextBytes));
    return true;
}

static void answerStatus(vesk::web::Param& param, const webSession& ws, const char* route, bool info) {
    const std::string path = requiredPath(param, route);
    if (path.empty()) return;
    int err = 0;
    auto st = webStat(ws, path, err);
    if (!st) return (void)param.Fail(systemErrorText(path, err));
    param.Ret["size"] = int64_t(st->st_size);
    if (info) {
        param.Ret["last_modified_at"] = webTimeText(st->st_mtime);
        param.Ret["type"] = typeOf(*st);
    }
    param.Success();
}

void webDoc::getFileSize(vesk::web::Param& param, webSession& ws) { answerStatus(param, ws, "getFileSize", false); }

void webDoc::getFileInfo(vesk::web::Param& param, webSession& ws) { answerStatus(param, ws, "getFileInfo", true); }

void webDoc::createFolder(vesk::web::Param& param, webSession& ws) {
    const std::string path = requiredPath(param, "createFolder");
    if (path.empty()) return;
    const webSessionState s = ws.state();
    auto a = globalCreateDirectory(path, s.clientSessionID, s.orgID, s.userID, param.Request.RemoteAddr, webAPI,
                                   webAccessDuration, nullptr);
    if (fileLayerRefused(param, ws, a.level, a.err)) return;
    param.Success();
}

void webDoc::createFile(vesk::web::Param& param, webSession& ws) {
    const std::string path = requiredPath(param, "createFile");
    if (path.empty()) return;
    if (!param.GetParamBool("overwrite")) {
        // Only a path the user may read is known to exist, by the status of
        // the entry judged, not of the name looked up again; the file layer
        // refuses the others with its own text.
        auto full = vesk::ConfinePath(storageRoot(), path);
        int err = 0;
        if (!full.err && webStat(ws, full.value, err)) return (void)param.Fail("The file already exists");
    }
    const webSessionState s = ws.state();
    auto a = globalCreateFile(path, false, false, false, s.clientSessionID, false, s.userID, s.orgID,
                              param.Request.RemoteAddr, webAccessDuration, webAPI, nullptr);
    if (fileLayerRefused(param, ws, a.level, a.err)) return;
    param.Success();
}

void webDoc::openFile(vesk::web::Param& param, webSession& ws) {
    const std::string path = requiredPath(param, "openFile");
    if (path.empty()) return;
    const webSessionState s = ws.state();
    auto a = globalOpenFile(s.clientSessionID, s.userID, s.orgID, path, "", param.GetParamBool("readonly"), true,
                            false, false, webAccessDuration, param.Request.RemoteAddr, webAPI, 0, nullptr);
    if (fileLayerRefused(param, ws, a.level, a.err)) return;
    ws.addOpenedHandle(s.clientSessionID, a.handle);
    param.Ret["handle"] = a.handle;
    param.Success();
}

void webDoc::readFile(vesk::web::Param& param, webSession& ws) {
    const int64_t handle = param.GetParamInt64("handle");
    const int64_t start = param.GetParamInt64("start_index");
    const int64_t count = param.GetParamInt64("bytes_to_read");
    // A position or count its field cannot carry is refused, never cut to
    // the low bits (4294967297 bytes would read 1).
    const bool outOfRange = start < 0 || count < 0 || count > int64_t{UINT32_MAX};
    if (handle == 0 || count == 0 || outOfRange) {
        warnlog.Printf("Invalid requested the readFile through WEB API");
        return (void)param.SendError(404, "Invalid parameter has been requested");
    }
    const webSessionState s = ws.state();
    const auto position = static_cast<uint64_t>(start);
    std::string bytes;
    auto a = globalReadFile(handle, s.clientSessionID, s.userID, s.orgID, static_cast<uint32_t>(position),
                            static_cast<uint32_t>(position >> 32), static_cast<uint32_t>(count), bytes, nullptr);
    if (a.err) {
        webLog(a.level, ws, a.err.text());
        return (void)param.SendError(404, a.err.text());
    }
    param.SendData(bytes);
}

void webDoc::downloadFile(vesk::web::Param& param, webSession& ws) {
    const std::string path = param.GetParam("path");
    const webJudged judged = webJudge(ws, path, pathUse::read);
    const std::optional<std::string>& full = judged.path;
    struct stat st {};
    if (!judged.reachable() || judged.held->StatEntry(st) != 0 || S_ISDIR(st.st_mode)) {
        return (void)param.SendError(404, "Can't find the file");
    }
    // The stored form may be switching; the file is opened once it has settled.
    waitForEncryptSwitchingFile(*full);
    vesk::Result<vesk::UniqueFd> served;
    const fileEncryptionState enc = fileEncryptionCheck(*full);
    if (enc.kelmAppliance && enc.fileEncrypted) {
        // A container is served from its plain form in a private copy.
        auto folder = serverTempFolder();
        if (folder.err) {
            errlog.Printf("Can't prepare the folder for downloads '%s'. %s",
                          common.VornServerInfo.ServersideEncryption.TempPath, folder.err.text());
            return (void)param.SendError(404, "Can't find the file");
        }
        // Read from the entry judged: a link put in its place since is refused.
        const vesk::UniqueFd source = judged.held->OpenEntry(O_RDONLY | O_NONBLOCK);
        served = source ? decryptedCopy(source.get(), *full, folder.value)
                        : vesk::Result<vesk::UniqueFd>{vesk::UniqueFd(), vesk::io::SystemError(errno)};
        if (served.err) {
            errlog.Printf("Can't decrypt the file '%s' for a download. %s", vesk::strutils::LogCut(*full),
                          served.err.text());
            return (void)param.SendError(404, "Can't decrypt the requested file");
        }
    } else {
        // A plain file is served from the stored file itself, opened in the
        // folder judged with no link followed: no copy, however large. A
        // file replaced meanwhile (a new file renamed over it) leaves this one
        // as it was; one written in place cuts the answer short.
        served.value = judged.held->OpenEntry(O_RDONLY);
        if (!served.value) return (void)param.SendError(404, "Can't find the file");
    }
    struct stat opened {};
    if (::fstat(served.value.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return (void)param.SendError(404, "Can't find the file");
    }
    const std::time_t modified = enc.kelmAppliance && enc.fileEncrypted ? st.st_mtime : opened.st_mtime;
    vesk::web::ServeContent(param, std::make_shared<vesk::UniqueFd>(std::move(served.value)),
                            static_cast<uint64_t>(opened.st_size), modified);
    // Nothing of the file was read for a HEAD or a refused condition or range.
    const int status = param.Writer.Status();
    if (param.Request.Method == "HEAD" || (status != 200 && status != 206)) return;
    const webSessionState s = ws.state();
    logOnDBEx(s.userID, "0", "0", param.Request.RemoteAddr, *full, *full, "FR", static_cast<uint64_t>(st.st_size),
              webAPI);
}

void webDoc::moveFile(vesk::web::Param& param, webSession& ws) {
    const std::string source = param.GetParam("source_path");
    const std::string dest = param.GetParam("dest_path");
    if (source.empty() || dest.empty()) return (void)param.Fail("Invalid request");
    const webSessionState s = ws.state();
    fileLevel a = globalMoveFile(source, "", dest, "", s.clientSessionID, param.GetParamBool("overwrite"), false,
                                 s.userID, s.orgID, param.Request.RemoteAddr, webAPI, webAccessDuration, nullptr);
    if (fileLayerRefused(param, ws, a.level, a.err)) return;
    param.Success();
}

void webDoc::copyFile(vesk::web::Param& param, webSession& ws) {
    const std::string source = param.GetParam("source_path");
    const std::string dest = param.GetParam("dest_path");
    if (source.empty() || dest.empty()) return (void)param.Fail("Invalid request");
    // A folder is copied whole: one that holds a secret folder the user may
    // not enter is refused as that folder would be, and what it writes below
    // the destination must be the user's to write.
    // Both are held where they are judged, and the copy goes from the one to
    // the other through those folders.
    struct stat st {};
    webJudged from = webJudge(ws, source, pathUse::read);
    const bool tree = from.reachable() && from.held->StatEntry(st) == 0 && S_ISDIR(st.st_mode);
    if (tree) from = webJudge(ws, source, pathUse::readTree);
    if (!from.reachable() || from.held->StatEntry(st) != 0) return (void)param.Fail("Source path doesn't exists");
    const pathUse use = tree ? pathUse::writeTree : pathUse::write;
    webJudged to = webJudge(ws, dest, use);
    if (to.path && to.why != pathRefusal::none) {
        const std::string text = refusalText(to.why, *to.path);
        webLog(1, ws, text);
        return (void)param.Fail(text);
    }
    // A tree copied into a folder that is missing makes it on the way (no
    // link followed), and is judged again where it then lies.
    if (to.admitted() && !to.held && tree && holdMadeEntry(*to.path).folder) to = webJudge(ws, dest, use);
    const bool copied = to.reachable() && copyHeld(*from.held, *from.path, *to.held, *to.path, nullptr);
    if (!copied) return (void)param.Fail("Failed to copy");
    const webSessionState s = ws.state();
    logOnDBEx(s.userID, "0", "0", param.Request.RemoteAddr, *from.path, *to.path, "CP",
              static_cast<uint64_t>(st.st_size), webAPI);
    param.Success();
}

void webDoc::getSubFolders(vesk::web::Param& param, webSession& ws) {
    const std::optional<pathUser> who = webPathUser(ws);
    const webJudged base = webJudge(who, param.GetParam("base_path"), pathUse::read);
    vesk::PathResolver resolver(storageRoot());
    vesk::UniqueFd top = base.reachable() ? base.held->OpenEntry(O_RDONLY | O_DIRECTORY) : vesk::UniqueFd();
    param.Ret["sub_paths"] = top ? subFolders(who, resolver, top.get(), base.held->real,
                                              param.GetParamInt64("limit_depth"))
                                 : nlohmann::json::array();
    param.Success();
}

void webDoc::unlockFileForcely(vesk::web::Param& param, webSession&) {
    const std::string file = param.GetParam("file");
    auto full = webServerPath(file);
    if (!full || !vorn::unlockFileForcely(*full)) return (void)param.Fail("Can't unlock");
    infolog.Printf("The file '%s' has been unlocked forcely by admin", *full);
    param.Success();
}

void webDoc::convertToPDF(vesk::web::Param& param, webSession& ws) {
    const std::string target = param.GetParam("target");
    // The converter reads a private copy of the file judged and its PDF goes
    // into that file's folder by descriptor: a folder on the path made a link
    // meanwhile leads neither the reading nor the writing anywhere else.
    const webJudged judged = webJudge(ws, target, pathUse::read);
    if (!judged.reachable()) return (void)param.Fail(systemErrorText(target, ENOENT));
    const vesk::HeldPath& held = *judged.held;
    vesk::UniqueFd document = held.OpenEntry(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (!document || ::fstat(document.get(), &st) != 0) return (void)param.Fail(systemErrorText(target, errno));
    if (!S_ISREG(st.st_mode)) {
        return (void)param.Fail(systemErrorText(target, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    auto converted = convertPrivately(document.get(), held.name, *judged.path, param.GetParamInt64("timeout"));
    if (converted.err) return (void)param.Fail(converted.err.text());

    // An earlier PDF of the document is replaced whole, never written through.
    const std::string pdfName = vesk::pdf::PDFName(held.name);
    vesk::files::TemporaryEntry out;
    vesk::Error written;
    if (const int err = out.create(held.folder.get(), pdfName, 0666)) written = vesk::io::SystemError(err);
    if (!written) written = vesk::io::CopyAll(converted.value.get(), out.fd());
    if (!written) {
        if (const int err = out.commit(true)) written = vesk::io::SystemError(err);
    }
    if (written) {
        return (void)param.Fail(fmt::sprintf("Can't write the PDF of '%s'. %s", *judged.path, written.text()));
    }
    // Where the folder lies now: it may have been moved while the converter ran.
    const auto folder = vesk::OpenedPath(storageRoot(), held.folder.get());
    param.Ret["converted_file"] =
        vesk::JoinPath(folder.ok() ? folder.value : vesk::NewPath(held.real).ParentPath(), pdfName);
    param.Success();
}

}  // namespace vorn
