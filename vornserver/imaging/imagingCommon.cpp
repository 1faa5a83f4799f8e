/*
 * Watches a folder per user for newly arrived image files and moves each finished one into
 * encrypted private storage. A monitor thread polls its folder tree, collects regular files that
 * no process has open into jobs, then stores, journals and removes them one by one. The registry
 * of monitors in `imaging` changes under checkIncomingsSync, while uploads from the monitors take
 * turns under syncImaging. imagingService starts the monitors, waits for its stop token and then
 * stops them; the add and remove calls change a single user's monitor in between.
 */
#include "vornserver/imaging/imagingCommon.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <fmt/printf.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/hash.h"
#include "vesk/files/files.h"
#include "vesk/http/http.h"
#include "vesk/process/process.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/notify/appliancePush.h"
#include "vornserver/storage/fileTree.h"

namespace vorn {

imagingRecord imaging;

namespace {

// The pause between the end of one poll and the start of the next, not a fixed rate: a poll that
// takes 2 s is followed by 300 ms of rest.
constexpr auto pollInterval = std::chrono::milliseconds(300);
constexpr int64_t scanLineSeconds = 10;
constexpr int64_t defaultJournalingConnectSeconds = 10;
constexpr int64_t defaultJournalingSeconds = 120;
constexpr mode_t folderMode = 0766;

std::mutex seamSync;  // guards the two seams below
std::function<vesk::Result<ftpIds>()> ftpLookup;
std::string fuserProgram = "fuser";

// Asks the system user database for the ids of "ftp". The strings of the entry live in buf, so the
// lookup reports ERANGE when it is too small and is repeated with twice the size. Starting from
// the fallback of 16384 bytes it can grow six times to 1048576; an ERANGE at that size is returned
// as an error. An unknown user is rc 0 with found left null, hence the separate check.
vesk::Result<ftpIds> systemFtpIds() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = ::getpwnam_r("ftp", &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return {{}, vesk::fail(fmt::sprintf("Can't look up the user 'ftp'. %s", vesk::io::ErrnoText(rc)))};
        if (found == nullptr) return {{}, vesk::fail("user: unknown user ftp")};
        return {{pw.pw_uid, pw.pw_gid}, {}};
    }
}

ftpIds lookupFtp() {
    // The function is copied under the lock and called after the lock is released, so a slow
    // lookup doesn't hold up the other users of seamSync, and a lookup may itself set a seam
    // without a deadlock.
    std::function<vesk::Result<ftpIds>()> lookup;
    {
        std::lock_guard lock(seamSync);
        lookup = ftpLookup;
    }
    vesk::Result<ftpIds> ids = lookup ? lookup() : systemFtpIds();
    checkErr(ids.err);
    return ids.value;
}

std::string fuserName() {
    std::lock_guard lock(seamSync);
    return fuserProgram;
}

std::string incomingFolder(const std::string& user) {
    return vesk::JoinPath(common.VornServerInfo.Imaging.IncomingPath, user);
}

std::string privateFolder(const std::string& user) {
    return vesk::JoinPath(vesk::JoinPath(common.VornServerInfo.ServerInfo.ServicePath, ".private"), user);
}

// Gate for turning a user ID into a folder path. The callers that create, watch or remove a folder
// ask here first, because incomingFolder joins the ID to the root without checking it.
bool usableUser(const std::string& user) {
    if (common.VornServerInfo.Imaging.IncomingPath.empty()) {
        errlog.Println("The image incoming path is not set, so no user has an incoming folder");
        return false;
    }
    if (validImagingUser(user)) return true;
    warnlog.Printf("The user ID '%s' can't name an image incoming folder, so it has none", user);
    return false;
}

// Makes the user's incoming folder when it is missing; whether it was made.
bool makeIncomingFolder(const std::string& path) {
    // lstat makes even a dangling link count as present, so it is left as it is. False therefore
    // means "already there" or "could not be made"; the callers start a monitor in either case.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    if (vesk::Error err = vesk::files::MkdirAll(path, folderMode)) {
        errlog.Printf("Can't create the image incoming path '%s'. %s", path, err.text());
        return false;
    }
    return true;
}

// lchown: a link in its place is never followed to give its target away.
void giveToFtp(const std::string& path, const ftpIds& ids) {
    // A failure is logged and nothing more: the folder stays with its present owner and the
    // monitor still starts.
    if (::lchown(path.c_str(), ids.uid, ids.gid) != 0) {
        errlog.Printf("Can't give the image incoming path '%s' to the user 'ftp'. %s", path,
                      vesk::io::ErrnoText(errno));
    }
}

// Takes the monitors out of the registry (under checkIncomingsSync), stops
// them all first so they end together, then waits for each.
void stopAll(std::map<std::string, std::shared_ptr<checkIncoming>>& monitors) {
    // The callers hold checkIncomingsSync while the threads are joined here. Code that runs on a
    // monitor thread must therefore not take that mutex, or the join would wait forever.
    for (auto& [user, monitor] : monitors) monitor->requestStop();
    for (auto& [user, monitor] : monitors) monitor->join();
    monitors.clear();
}

// Needs checkIncomingsSync held, since it writes to the registry. An entry already there under the
// same user is replaced, and dropping its last reference stops and joins the old thread in the
// destructor.
void startMonitor(const std::string& user, const std::string& path) {
    auto monitor = std::make_shared<checkIncoming>(user, path);
    imaging.checkIncomings[user] = monitor;
    monitor->start();
}

// A file of the incoming folder opened without following a link at any step
// below the monitor's folder, with its folder kept open for the removal.
struct openedScan {
    vesk::UniqueFd folder;
    vesk::UniqueFd file;
    std::string name;
};

vesk::Result<openedScan> openScan(const std::string& checkPath, const std::string& path,
                                  const checkIncoming::job& found) {
    // The slash at the end keeps a sibling with a longer name out: with checkPath "/in/bob", the
    // path "/in/bobby/x" doesn't match "/in/bob/".
    const std::string prefix = checkPath + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return {{}, vesk::fail(fmt::sprintf("The file '%s' is not in '%s'", path, checkPath))};
    }
    openedScan s;
    s.folder = vesk::UniqueFd(::open(checkPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.folder) return {{}, vesk::fail(fmt::sprintf("open %s: %s", checkPath, vesk::io::ErrnoText(errno)))};
    std::string rest = path.substr(prefix.size());
    // Walks down one folder at a time, because O_NOFOLLOW guards just the last component of an
    // opened path. For "/in/bob/a/b/c.tif" under "/in/bob", rest starts as "a/b/c.tif", the loop
    // opens "a" and then "b" relative to the folder before it, and "c.tif" is left as the name.
    for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
        const std::string part = rest.substr(0, slash);
        vesk::UniqueFd next(::openat(s.folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return {{}, vesk::fail(fmt::sprintf("open %s: %s", path, vesk::io::ErrnoText(errno)))};
        s.folder = std::move(next);
    }
    s.name = rest;
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since it was
    // listed; the S_ISREG test below then refuses it.
    s.file = vesk::UniqueFd(::openat(s.folder.get(), s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!s.file) return {{}, vesk::fail(fmt::sprintf("open %s: %s", path, vesk::io::ErrnoText(errno)))};
    struct stat st {};
    if (::fstat(s.file.get(), &st) != 0) {
        return {{}, vesk::fail(fmt::sprintf("stat %s: %s", path, vesk::io::ErrnoText(errno)))};
    }
    // The check is made on the open descriptor, so it speaks of the very file that will be read.
    // Device and inode must match what the scan recorded; the same name on a different inode is
    // refused and left for a later poll.
    if (!S_ISREG(st.st_mode) || st.st_dev != found.dev || st.st_ino != found.ino) {
        return {{}, vesk::fail(fmt::sprintf("The file '%s' was replaced while it was taken", path))};
    }
    return {std::move(s), {}};
}

// Writes the container form of `content` as the entry `target` holds, which
// `path` names, through a temporary sibling, so that no half-written copy
// ever carries the stored name.
vesk::Error storeEncrypted(const vesk::EncryptFile& container, const vesk::HeldPath& target, const std::string& path,
                           const std::string& content) {
    vesk::files::TemporaryEntry out;
    if (const int e = out.create(target.folder.get(), target.name, 0666)) {
        return vesk::fail(fmt::sprintf("open %s: %s", path, vesk::io::ErrnoText(e)));
    }
    if (!container.WriteHeader(out.fd(), 0)) return vesk::fail(fmt::sprintf("Can't write the head of '%s'", path));
    // An empty image is stored as a container with a head and no data.
    if (!content.empty()) {
        if (vesk::Error err = container.Write(out.fd(), 0, content)) return err;
    }
    if (const int e = out.commit(true)) return vesk::fail(fmt::sprintf("rename %s: %s", path, vesk::io::ErrnoText(e)));
    return {};
}

// The journaling server's reply. result starts as false, so success has to be stated outright.
struct journalAnswer {
    bool result = false;
    std::string message;
};

// Fields that are missing or of another type are passed over instead of throwing: {"result":
// "true"} holds a string, so result stays false and the upload counts as refused.
void from_json(const nlohmann::json& j, journalAnswer& a) {
    if (auto it = j.find("result"); it != j.end() && it->is_boolean()) a.result = it->get<bool>();
    if (auto it = j.find("message"); it != j.end() && it->is_string()) a.message = it->get<std::string>();
}

// A timeout of zero or less in the configuration selects the default. With a connect timeout of 0
// and a total of 300, the client gets 10 s to connect and 300 s overall.
vesk::http::ClientOptions journalingOptions() {
    const config::imagingConfig& c = common.VornServerInfo.Imaging;
    vesk::http::ClientOptions o;
    o.connectTimeout = std::chrono::seconds(c.JournalingConnectTimeout > 0 ? c.JournalingConnectTimeout
                                                                          : defaultJournalingConnectSeconds);
    o.timeout = std::chrono::seconds(c.JournalingTimeout > 0 ? c.JournalingTimeout : defaultJournalingSeconds);
    o.keepCookies = true;  // the self-login's session travels with the upload
    return o;
}

}  // namespace

// An empty function brings back the lookup in the system user database.
void useFtpUserLookup(std::function<vesk::Result<ftpIds>()> lookup) {
    std::lock_guard lock(seamSync);
    ftpLookup = std::move(lookup);
}

// An empty name brings back "fuser". Files checked after the call use the new program, since the
// name is read afresh for each check.
void useFuserProgram(std::string program) {
    std::lock_guard lock(seamSync);
    fuserProgram = program.empty() ? "fuser" : std::move(program);
}

// The ID has to be exactly one path component below the incoming and private roots. "a/b" would
// reach a nested folder, ".." the parent of the root, and a NUL byte would cut the path short once
// it is passed as a C string.
bool validImagingUser(const std::string& user) {
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos &&
           user.find('\0') == std::string::npos;
}

// Returns the last dot of the file name and what follows it, or an empty string without a dot. The
// folders are cut off first so that their dots don't count: "/in/v1.2/scan" gives "", "a.tar.gz"
// gives ".gz", and ".raw" gives ".raw".
std::string imagingExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot);
}

checkIncoming::checkIncoming(std::string user_, std::string checkPath_)
    : user(std::move(user_)), checkPath(std::move(checkPath_)) {}

// The thread works on this object through a bare `this`, so it has to end before the members go
// away.
checkIncoming::~checkIncoming() {
    requestStop();
    join();
}

void checkIncoming::start() {
    // Must not be called while an earlier thread is still joinable: assigning to a joinable
    // std::thread ends the program.
    task_ = std::thread([this] { monitoring(); });
}

void checkIncoming::requestStop() { stop_.request_stop(); }

void checkIncoming::join() {
    // A thread joining itself would raise an error, so a call from the monitor's own thread
    // returns without waiting.
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void checkIncoming::monitoring() {
    const std::stop_token stop = stop_.get_token();
    while (!stop.stop_requested()) {
        try {
            // Without a file key nothing could be stored, so the poll is skipped. The key is
            // looked up again in every round, and work begins by itself once it has been loaded.
            if (common.encryptFile.load()) monitoringDir(checkPath);
        } catch (const std::exception& e) {
            // One failed poll never ends the monitor; the next poll tries again.
            jobs.clear();
            criticallog.Printf("The imaging monitor of the user '%s' failed. %s", user, e.what());
        }
        vesk::Clock::current().sleepFor(pollInterval, stop);
    }
}

void checkIncoming::monitoringDir(const std::string& folder) {
    vesk::Result<std::vector<std::string>> names = vesk::files::ReadNamesNoFollow(folder);
    if (!names.ok()) {
        warnlog.Printf("Can't check the imaging incoming path '%s' for the user '%s'", folder, user);
        return;
    }
    for (const std::string& name : names.value) {
        if (stopRequested()) return;
        const std::string path = vesk::JoinPath(folder, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            warnlog.Printf("Can't check information of '%s'", path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            monitoringDir(path);
        } else if (S_ISREG(st.st_mode) && isFileFree(path)) {
            // Device and inode are kept so that processFile can tell later whether the name still
            // leads to the file that was checked here.
            jobs[path] = {static_cast<int64_t>(st.st_size), st.st_dev, st.st_ino};
        }
        // Links, devices, pipes and sockets are never taken.
    }
    processing();
}

// Runs the fuser program on the file and reads the exit code and the printed output together. Code
// 1 with no output means free, code 0 with process ids means in use. Every other mix, such as code
// 0 with nothing printed or an end by a signal, is logged and treated as in use, so the file is
// looked at again in the next poll.
bool checkIncoming::isFileFree(const std::string& path) {
    if (stopRequested()) return false;
    vesk::Result<vesk::process::Output> run =
        vesk::process::run({fuserName(), {path}}, vesk::process::RunOptions{.captureStderr = true});
    const vesk::process::ExitStatus& status = run.value.status;
    const bool ranToEnd = !status.lost && status.signal == 0;
    const bool printed = run.value.out.find_first_not_of(" \t\r\n") != std::string::npos;
    if (ranToEnd && status.code == 1 && !printed) return true;  // nobody has it open
    if (ranToEnd && status.code == 0 && printed) return false;  // process ids of its users
    // Counting a failure as free would store half-written scans and remove them.
    errlog.Printf("Can't check whether the image file '%s' is in use, so it waits. %s", path,
                  run.err ? run.err.text() : std::string("no process ids printed"));
    return false;
}

// Works through the collected jobs and empties the list. A file that fails is just logged: it
// still lies in the incoming folder, so the next poll finds it and tries again.
void checkIncoming::processing() {
    if (stopRequested()) return;
    if (!jobs.empty()) {
        if (common.ldisp) {
            common.ldisp->showInfoWhile(fmt::sprintf("%s has %d scan files", user, jobs.size()), lcdGreen,
                                        scanLineSeconds);
        }
        int processed = 0;
        for (const auto& [path, found] : jobs) {
            if (vesk::Error err = processFile(path, found)) {
                warnlog.Println(err.text());
            } else {
                ++processed;
            }
        }
        // One push for the whole batch, however many files it held, and none if every file failed.
        if (processed > 0) kelmAppliancePush("imaging_kelm_incoming_files", user);
    }
    jobs.clear();
}

// Reads the scan, writes the encrypted copy, journals it and removes the original last. An error
// before the removal leaves the original in place for another try. The whole file is held in
// memory, because the same bytes go to the storage and to the upload.
vesk::Error checkIncoming::processFile(const std::string& path, const job& found) {
    if (stopRequested()) return {};
    // The local shared_ptr keeps this container alive until the file is done, even if
    // common.encryptFile is exchanged meanwhile.
    std::shared_ptr<const vesk::EncryptFile> container = common.encryptFile.load();
    if (!container) return vesk::fail(fmt::sprintf("Can't encrypt the image file '%s' without the file key", path));
    if (common.VornServerInfo.ServerInfo.ServicePath.empty()) {
        return vesk::fail(fmt::sprintf("Can't store the image file '%s' without the storage path", path));
    }

    const std::string folder = privateFolder(user);
    const std::string ext = imagingExtension(path);
    // Only the extension of the original name is carried over, so scans of the same name from
    // different subfolders don't depend on that name to be told apart in the user's single private
    // folder.
    const std::string name = vesk::MakeUniqueName(user + "_") + ext;
    const std::string stored = vesk::JoinPath(folder, name);

    vesk::Result<openedScan> scan = openScan(checkPath, path, found);
    if (scan.err) return scan.err;
    vesk::Result<std::string> content = vesk::process::readAll(scan.value.file.get());
    if (content.err) return vesk::fail(fmt::sprintf("read %s: %s", path, content.err.text()));
    // The content is in memory now, so the file can be closed. The folder descriptor stays open,
    // as the check and the removal below work relative to it.
    scan.value.file.reset();

    // In the private folder itself, made when missing, with no link followed
    // from the storage root: clients reach the root, and a link put in place
    // of ".private" would hand the scan to another folder.
    const vesk::HeldPath target = holdMadeEntry(stored);
    if (!target.folder) return vesk::fail(fmt::sprintf("mkdir %s: %s", folder, vesk::io::ErrnoText(errno)));
    if (vesk::Error err = storeEncrypted(*container, target, stored, content.value)) return err;
    // A file failing poll after poll must not leave a copy behind each time.
    auto dropCopy = [&] { ::unlinkat(target.folder.get(), target.name.c_str(), 0); };
    if (vesk::Error err = journaling(path, ext, content.value)) {
        dropCopy();
        return err;
    }
    // The name may have been given to another file meanwhile: that one is a
    // new scan and waits for its own turn.
    struct stat now {};
    if (::fstatat(scan.value.folder.get(), scan.value.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        (now.st_dev != found.dev || now.st_ino != found.ino)) {
        infolog.Printf("The image file '%s' has been moved to '%s' with encrypted", path, stored);
        return {};
    }
    if (::unlinkat(scan.value.folder.get(), scan.value.name.c_str(), 0) != 0) {
        // Saved first, because the unlinkat in dropCopy may overwrite errno before the message is
        // built.
        const int e = errno;
        dropCopy();
        return vesk::fail(fmt::sprintf("Can't journaling because can't remove the original file '%s'. %s", path,
                                       vesk::io::ErrnoText(e)));
    }
    infolog.Printf("The image file '%s' has been moved to '%s' with encrypted", path, stored);
    return {};
}

// Uploads the image to the journaling server and reports success only if the answer says so. The
// lock is shared by the monitors of all users and is held for the login and the upload, so one
// slow request delays the others, by default up to the 120 s limit for each request.
vesk::Error checkIncoming::journaling(const std::string& path, const std::string& ext, const std::string& content) {
    std::lock_guard lock(imaging.syncImaging);
    const config::vornServer& info = common.VornServerInfo;
    const std::string base = fmt::sprintf("http://%s:%d", info.Imaging.JournalingServer, info.WebServerInfo.Port);
    vesk::http::Client client(journalingOptions());
    if (info.Imaging.JournalingServer == "localhost") {
        nlohmann::json login;
        if (vesk::http::HTTPFormPostEx(client, base + "/selfLogin", vesk::http::Form{}, login)) {
            return vesk::fail(fmt::sprintf("Journaling server doesn't response! to journaling a file '%s'", path));
        }
    }
    const size_t slash = path.rfind('/');
    const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
    auto upload = vesk::http::BuildUploadFromBytes({{"user_id", {user}}, {"ext", {ext}}}, "file", fileName, content);
    if (upload.err) return vesk::fail(fmt::sprintf("Failed to request journaling a file '%s'. %s", path, upload.err.text()));
    auto reply = vesk::http::Post(client, base + "/imagingJournaling", upload.value.contentType,
                                  std::move(upload.value.body));
    journalAnswer answer;
    // A failed transfer takes precedence; the body is decoded only when a reply arrived.
    vesk::Error err = reply.err ? reply.err : vesk::http::DecodeAnswer(reply.value.body, answer);
    if (err) return vesk::fail(fmt::sprintf("Failed to request journaling a file '%s'. %s", path, err.text()));
    if (!answer.result) {
        return vesk::fail(fmt::sprintf("Failed to request journaling a file '%s'. %s", path, answer.message));
    }
    infolog.Printf("Image file '%s' has been journaled", path);
    return {};
}

// Rebuilds the set of monitors from the user table. The old ones are stopped and joined first, so
// that no folder is watched by two threads and a user no longer in the table loses the monitor.
void imagingMonitoring() {
    const config::vornServer& info = common.VornServerInfo;
    if (!info.Imaging.Enable) return;
    std::lock_guard lock(imaging.checkIncomingsSync);
    stopAll(imaging.checkIncomings);
    const ftpIds ids = lookupFtp();
    std::vector<std::string> users;
    {
        auto [rows, err] = common.db.Query("select ui_userid from user_info");
        checkErr(err);
        while (rows.Next()) users.push_back(rows.String("ui_userid"));
    }
    for (const std::string& user : users) {
        if (!usableUser(user)) continue;
        const std::string path = incomingFolder(user);
        // Only a folder made just now changes owner here; one that already exists keeps its own,
        // unlike in imagingAddUser.
        if (makeIncomingFolder(path)) {
            giveToFtp(path, ids);
            warnlog.Printf("The image incoming path '%s' for the user '%s' that is not exists, so we created it", path,
                           user);
        }
        startMonitor(user, path);
    }
}

void stopImagingMonitoring() {
    std::lock_guard lock(imaging.checkIncomingsSync);
    stopAll(imaging.checkIncomings);
}

// Can be called again for a known user: the folder is made if missing, given to ftp in either
// case, and the monitor is replaced by a new one.
void imagingAddUser(const std::string& newUser) {
    if (!common.VornServerInfo.Imaging.Enable) return;
    if (!usableUser(newUser)) return;
    std::lock_guard lock(imaging.checkIncomingsSync);
    const ftpIds ids = lookupFtp();
    const std::string path = incomingFolder(newUser);
    makeIncomingFolder(path);
    giveToFtp(path, ids);
    if (auto it = imaging.checkIncomings.find(newUser); it != imaging.checkIncomings.end()) {
        // The old monitor ends before the new one starts, so no file is taken twice.
        it->second->requestStop();
        it->second->join();
        imaging.checkIncomings.erase(it);
    }
    startMonitor(newUser, path);
}

void imagingRemoveUser(const std::string& user) {
    if (!common.VornServerInfo.Imaging.Enable) return;
    // The check matters most here, as a whole folder is about to be removed: with the root
    // "/srv/in", the ID ".." would otherwise name "/srv".
    if (!usableUser(user)) return;
    std::lock_guard lock(imaging.checkIncomingsSync);
    if (auto it = imaging.checkIncomings.find(user); it != imaging.checkIncomings.end()) {
        // The monitor has to end before its folder goes. join waits for a file in progress,
        // including its upload, so this call can take as long as that request. Images already
        // stored in the user's private folder are not removed here.
        it->second->requestStop();
        it->second->join();
        imaging.checkIncomings.erase(it);
    }
    const std::string path = incomingFolder(user);
    if (vesk::files::Exists(path)) removeDirectory(path);
}

// Runs until stop is requested, so it needs a thread of its own. A failed start is logged and the
// wait goes on regardless; monitors started before the failure keep running and are stopped at the
// end.
void imagingService(std::stop_token stop) {
    try {
        imagingMonitoring();
    } catch (const std::exception& e) {
        criticallog.Printf("The imaging monitors could not start. %s", e.what());
    }
    std::mutex waitSync;
    std::condition_variable_any stopped;
    std::unique_lock lock(waitSync);
    // Nobody notifies this variable and the predicate is always false, so only the stop token ends
    // the wait. That takes condition_variable_any, as the plain condition_variable can't wait on a
    // token.
    stopped.wait(lock, stop, [] { return false; });
    stopImagingMonitoring();
}

}  // namespace vorn
