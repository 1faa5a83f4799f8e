// The encryption and trash routes of the web interface: the server-side
// encryption settings, whether a stored file counts as encrypted, an
// encrypted or plain copy of a stored file (at once, or as a job that posts
// its outcome to a notification URL), and the final removal of a trash item.
//
// Paths are full server paths. Every one is confined to the storage root: a
// logged-in browser must neither read a file outside it nor make the server
// write anywhere else, and the output is never the source itself, which the
// copy would destroy. Inside the root each takes the wire's access decision
// for the browser's user: a source the user may not read is no such file, an
// output he may not write is refused with the wire's text, and a trash item
// goes only where the wire would let him delete it.

#include "vornserver/web/webCrypt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vesk/base/clock.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/http/http.h"
#include "vesk/util/path.h"
#include "vornserver/aqspace/aqspace.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/notify/notification.h"
#include "vornserver/web/webDocs.h"
#include "vornserver/web/webFiles.h"

namespace vorn {

namespace {

constexpr const char* noSuchFile = "There is no such file";
constexpr const char* encryptedAlready = "The file is encrypted already";
constexpr const char* notEncrypted = "The file is not encrypted";
constexpr const char* decryptFailed = "Failed to decrypt the file";
constexpr const char* notInTrash = "The path or file is not placed under the trash folder";
constexpr const char* outputOutside = "The output file is not placed under the storage";
constexpr const char* outputIsSource = "The output file is the source file";
constexpr const char* noContainer = "The file encryption key is not known yet";
constexpr const char* noAccounting = "The trash accounting is not running";

// The jobs still running, so that tests and the shutdown can wait for them.
struct jobCount {
    std::mutex sync;  // guards running; taken alone
    std::condition_variable idle;
    int running = 0;
};

jobCount& jobs() {
    static jobCount count;
    return count;
}

std::string storageRoot() { return vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath); }

// A stored file whose status could be read, held where it was judged.
struct storedFile {
    std::string path;  // clean, under the storage root
    struct stat info {};
    std::shared_ptr<const vesk::HeldPath> held;
};

// The request's `file`: none when it lies outside the storage root, the user
// may not read it or its status cannot be read.
std::optional<storedFile> sourceOf(const vesk::web::Param& param, const webSession& ws) {
    webJudged judged = webJudge(ws, param.GetParam("file"), pathUse::read);
    if (!judged.reachable()) return std::nullopt;
    storedFile f{*judged.path, {}, std::make_shared<const vesk::HeldPath>(std::move(*judged.held))};
    if (f.held->StatEntry(f.info) != 0 || S_ISLNK(f.info.st_mode)) return std::nullopt;
    return f;
}

// The request's `output_file` for a copy of `source`; false when the refusal
// has been answered. Nothing is written before this passed.
bool outputOf(vesk::web::Param& param, const webSession& ws, const storedFile& source, storedFile& output) {
    const std::string root = storageRoot();
    auto confined = vesk::ConfineFullPath(root, param.GetParam("output_file"));
    if (confined.err || confined.value == root) {
        param.Fail(outputOutside);
        return false;
    }
    webJudged judged = webJudge(ws, confined.value, pathUse::write);
    if (judged.why != pathRefusal::none) {
        const std::string text = refusalText(judged.why, confined.value);
        webLog(1, ws, text);
        param.Fail(text);
        return false;
    }
    // The same file by any other name (a link, another spelling) too.
    struct stat out {};
    if (judged.held && judged.held->StatEntry(out) == 0 && out.st_dev == source.info.st_dev &&
        out.st_ino == source.info.st_ino) {
        param.Fail(outputIsSource);
        return false;
    }
    // A folder that is missing fails the copy itself.
    output = {std::move(confined.value), out,
              judged.held ? std::make_shared<const vesk::HeldPath>(std::move(*judged.held)) : nullptr};
    return true;
}

// The server's container; null (the refusal answered) before it exists.
std::shared_ptr<const vesk::EncryptFile> containerOf(vesk::web::Param& param) {
    auto file = common.encryptFile.load();
    if (!file) param.Fail(noContainer);
    return file;
}

// Whether the file counts as encrypted: encryption active, the policy on, and
// the file in container form.
bool countsEncrypted(const std::string& path) {
    const fileEncryptionState state = fileEncryptionCheck(path);
    return state.kelmAppliance && state.encryptPolicy && state.fileEncrypted;
}

// The copy itself, from the file judged into the folder judged: "" on
// success, else why it failed. Both are reached through their held folders
// only: a link put in the place of either since is never followed.
std::string copy(const vesk::EncryptFile& file, bool encrypting, const storedFile& source, const storedFile& output) {
    if (!output.held) return systemErrorText(output.path, ENOENT);
    const vesk::UniqueFd in = source.held->OpenEntry(O_RDONLY | O_NONBLOCK);
    if (!in) return systemErrorText(source.path, errno);
    const int folder = output.held->folder.get();
    if (encrypting) {
        const vesk::Error err = file.EncryptFileTo(in.get(), source.path, folder, output.held->name);
        return err ? err.text() : "";
    }
    const auto done = file.DecryptFile(in.get(), source.path, folder, output.held->name);
    if (done.err) return done.err.text();
    return done.value ? "" : decryptFailed;
}

struct cryptJob {
    std::shared_ptr<const vesk::EncryptFile> file;
    bool encrypting = false;
    storedFile source, output;
    std::string notifyURL, jobID;
};

// Writes the job's copy, then posts its outcome once; the answer and any
// failure of the post are logged and go no further.
void runJob(const cryptJob& job) {
    const std::string failure = copy(*job.file, job.encrypting, job.source, job.output);
    if (!failure.empty()) {
        warnlog.Printf("The job '%s' can't write the %s copy of '%s' to '%s'. %s", job.jobID,
                       job.encrypting ? "encrypted" : "decrypted", job.source.path, job.output.path, failure);
    }
    vesk::http::Client client(postOptions());
    const vesk::http::Form form = {{"job_id", {job.jobID}}, {"result", {failure.empty() ? "true" : "false"}}};
    const auto answer = vesk::http::FormPostEx(client, job.notifyURL, form);
    if (answer.err) {
        warnlog.Printf("Can't notify the end of the job '%s' to '%s'. %s", job.jobID, job.notifyURL, answer.err.text());
        return;
    }
    infolog.Printf("Notified the end of the job '%s' to '%s'", job.jobID, job.notifyURL);
}

// Starts the job on a task of its own, counted while it runs.
void startJob(cryptJob job) {
    {
        std::lock_guard lock(jobs().sync);
        ++jobs().running;
    }
    std::thread([job = std::move(job)] {
        try {
            runJob(job);
        } catch (const std::exception& e) {
            criticallog.Printf("The job '%s' has been failed. %s", job.jobID, e.what());
        }
        jobCount& count = jobs();
        std::lock_guard lock(count.sync);
        if (--count.running == 0) count.idle.notify_all();
    }).detach();
}

// The copy routes: the source, the form it must have, the output, then the
// copy at once or as a job.
void copyRoute(vesk::web::Param& param, const webSession& ws, bool encrypting, bool async) {
    const std::optional<storedFile> source = sourceOf(param, ws);
    if (!source) {
        param.Fail(noSuchFile);
        return;
    }
    // A client's conversion of the source in progress is neither read half
    // way nor judged by the form it is leaving.
    waitForEncryptSwitchingFile(source->path);
    if (encrypting) {
        // Whatever the policy: a container copied "as it is" would answer
        // success with nothing written.
        if (inContainerForm(source->path)) {
            param.Fail(encryptedAlready);
            return;
        }
    } else if (!countsEncrypted(source->path)) {
        param.Fail(notEncrypted);
        return;
    }
    storedFile output;
    if (!outputOf(param, ws, *source, output)) return;
    auto file = containerOf(param);
    if (!file) return;

    if (async) {
        startJob({std::move(file), encrypting, *source, std::move(output), param.GetParam("notify_url"),
                  param.GetParam("job_id")});
        param.Success();
        return;
    }
    const std::string failure = copy(*file, encrypting, *source, output);
    if (!failure.empty()) {
        param.Fail(failure);
        return;
    }
    param.Success();
}

}  // namespace

int cryptJobsRunning() {
    std::lock_guard lock(jobs().sync);
    return jobs().running;
}

bool waitCryptJobs(std::chrono::milliseconds limit) {
    auto& clock = vesk::Clock::current();
    const auto deadline = clock.monotonic() + limit;
    while (cryptJobsRunning() > 0) {
        if (clock.monotonic() >= deadline) return false;
        clock.sleepFor(std::chrono::milliseconds(10));
    }
    return true;
}

void waitCryptJobsIdle() {
    jobCount& count = jobs();
    std::unique_lock lock(count.sync);
    count.idle.wait(lock, [&] { return count.running == 0; });
}

void webDoc::getCryptConfig(vesk::web::Param& param, webSession&) {
    const config::serversideEncryption& settings = common.VornServerInfo.ServersideEncryption;
    param.Ret["use_crypto"] = settings.UseServersideEncryption;
    if (settings.UseServersideEncryption) {
        param.Ret["encrypt_method"] = settings.EncryptMethod;
        param.Ret["file_encryption"] = settings.FileEncrypt;
    }
    param.Success();
}

void webDoc::encryptionCheck(vesk::web::Param& param, webSession& ws) {
    const std::optional<storedFile> source = sourceOf(param, ws);
    if (!source) {
        param.Fail(noSuchFile);
        return;
    }
    waitForEncryptSwitchingFile(source->path);
    param.Ret["encrypted"] = countsEncrypted(source->path);
    param.Success();
}

void webDoc::isEncrypted(vesk::web::Param& param, webSession& ws) { encryptionCheck(param, ws); }

void webDoc::encryptFile(vesk::web::Param& param, webSession& ws) { copyRoute(param, ws, true, false); }

void webDoc::decryptFile(vesk::web::Param& param, webSession& ws) { copyRoute(param, ws, false, false); }

void webDoc::encryptFileAsync(vesk::web::Param& param, webSession& ws) { copyRoute(param, ws, true, true); }

void webDoc::decryptFileAsync(vesk::web::Param& param, webSession& ws) { copyRoute(param, ws, false, true); }

void webDoc::removeTrashObject(vesk::web::Param& param, webSession& ws) {
    // Resolved by its text alone; the accounting checks what lies on disk.
    const std::string target = vesk::CleanPath(param.GetParam("target_path"));
    const std::string owner = aqspace::owningFolder(target);
    if (owner.empty() || !vesk::PathWithin(storageRoot(), owner)) {
        param.Fail(notInTrash);
        return;
    }
    // The item is held in the folder its walk found, as itself (a link as a
    // link), and judged there as well as where its links lead; the removal
    // goes through that folder, never by the name again.
    auto confined = vesk::ConfineAndResolveFull(storageRoot(), target, true);
    std::optional<vesk::HeldPath> held;
    if (confined.ok()) {
        auto entry = vesk::HoldJudged(storageRoot(), confined.value, confined.value.entry);
        if (entry.ok()) held = std::move(entry.value);
    }
    // Removed only where the user may delete it over the wire; refused with
    // the same text as a path outside a trash, which tells nothing of it.
    // The removal is judged where the held item lies, as the wire's delete
    // judges its entry; a link that leads where the user may not enter is
    // refused as it always was.
    if (const std::optional<pathUser> who = webPathUser(ws)) {
        pathRefusal why = held ? judgePath(*who, target, pathUse::remove, held->real)
                               : judgePath(*who, target, pathUse::remove);
        if (why == pathRefusal::none && held && held->real != confined.value.resolved) {
            why = judgePath(*who, target, pathUse::read, confined.value.resolved);
        }
        if (why != pathRefusal::none) {
            webLog(1, ws, refusalText(why, target));
            param.Fail(notInTrash);
            return;
        }
    }
    const std::shared_ptr<aqspace::AQSpace> accounting = common.aqspace;
    if (!accounting) {
        param.Fail(noAccounting);
        return;
    }
    if (held) accounting->ReportRemove(*held, target);
    param.Success();
}

}  // namespace vorn
