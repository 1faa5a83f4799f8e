/*
 * Measures folder sizes in the background: pushed folders wait in a queue under fsSync, and
 * detached threads take them up to the limit in fsMaxChannels. A worker prepares the row, starts a
 * measuring task and blocks on a future; the measuring task starts a stall guard, and whichever of
 * the two answers first fulfils the job's promise. The worker then stores the size, gives back its
 * place and starts the next folder. If the worker itself fails, it gives back its place as well,
 * and a separate task queues the folder again after a pause.
 */
#include "vornserver/background/foldersize.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <ratio>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/printf.h>

#include "vesk/base/failure.h"
#include "vesk/base/stack.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/state/folderSize.h"
#include "vornserver/state/userNames.h"

namespace vorn {
namespace {

constexpr auto guardInterval = std::chrono::seconds(60);
constexpr double stallHours = 1;
constexpr auto pauseAfterMeasurement = std::chrono::milliseconds(20);

std::mutex fsSync;
struct waitingFolder {
    std::string folder;
    heldFolder held;
};
std::deque<waitingFolder> fsQueue;  // under fsSync
int64_t fsRunningChannels = 0;    // under fsSync

// The tasks of this module still alive, so that tests can wait for them all
// to end. Taken alone, or after fsSync.
std::mutex tasksSync;
std::condition_variable tasksIdle;
int64_t liveTasks = 0;  // under tasksSync

void taskEnded() {
    std::lock_guard lock(tasksSync);
    if (--liveTasks == 0) tasksIdle.notify_all();
}

// Runs `body` as a task of its own, counted among the live tasks; false when
// no task could be started. A failure escaping the body ends only the task.
template <class F>
bool startTask(F body) {
    {
        // Counted before the thread exists, so fsWaitIdle cannot see zero while a task is about to
        // start; a failed start takes the count back.
        std::lock_guard lock(tasksSync);
        ++liveTasks;
    }
    try {
        std::thread([body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
                // Logging may throw too; an exception leaving a thread's function would terminate
                // the process and skip the count-down below.
                try {
                    criticallog.Println("A folder-size task ended by a failure");
                } catch (...) {
                }
            }
            taskEnded();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        taskEnded();
        return false;
    }
}

// The worker's failure handler ends with this: the folder returns to the
// queue, but only after a pause, so that a database that keeps failing is not
// hammered by a worker started again at once.
void queueAgainLater(const std::string& folder, const heldFolder& held) {
    // A setting of 0 or below still gives a pause of 1 second; 10 gives 10.
    const auto pause =
        std::chrono::seconds(std::max<int64_t>(1, common.VornServerInfo.ServerInfo.UpdateFolderSizeRetrySeconds));
    const bool started = startTask([folder, held, pause] {
        vesk::Clock::current().sleepFor(pause);
        fsPush(folder, "system", held);
    });
    // Without a task of its own the folder waits in the queue; no worker can
    // start either then.
    if (!started) fsPush(folder, "system", held);
}

std::string failureText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "a failure of unknown type";
    }
}

}  // namespace

// Setting a promise twice throws, so `finished` lets one caller through. The stop request ends the
// guard's pause; the guard then takes syncLock, finds `finished` set and returns.
bool scrutinizeSize::handOverLocked(int64_t value) {
    if (finished) return false;
    finished = true;
    size.set_value(value);
    guardStop.request_stop();
    return true;
}

void fsPush(const std::string& folder, const std::string& userID, heldFolder held) {
    {
        std::lock_guard lock(fsSync);
        for (const auto& waiting : fsQueue) {
            // The entry already waiting keeps its place and its own held folder; the new `held` is
            // dropped.
            if (waiting.folder == folder) return;
        }
        infolog.Printf("User[%s] Reserved scrutinize size of the folder '%s'", getUserName(userID), folder);
        fsQueue.push_back({folder, std::move(held)});
    }
    // Called after the block has released fsSync, because fsCreateChannel locks the same
    // non-recursive mutex.
    fsCreateChannel();
}

void fsPush(const std::string& folder, const std::string& userID, const vesk::HeldPath& held) {
    // O_PATH gives a descriptor that refers to the folder without needing read permission on it,
    // and O_DIRECTORY makes the open fail for anything else. Shared ownership keeps it open while
    // a queue entry, job or retry still refers to it.
    auto opened = std::make_shared<const vesk::UniqueFd>(held.OpenEntry(O_PATH | O_DIRECTORY));
    if (*opened) fsPush(folder, userID, std::move(opened));
}

void fsCreateChannel() {
    std::lock_guard lock(fsSync);
    if (fsRunningChannels >= fsMaxChannels.load() || fsQueue.empty()) return;
    // A copy, since the task needs its own path and handle after the entry is popped.
    const waitingFolder front = fsQueue.front();
    const std::string& folder = front.folder;
    if (!startTask([front] { fsChannel(front.folder, front.held); })) {
        // The folder keeps its place; the next push or worker's end tries again.
        errlog.Printf("Can't start a worker to scrutinize size of the folder '%s'", folder);
        return;
    }
    // A worker that ends very quickly still has to wait for fsSync in fsFinishChannel, so its
    // decrement cannot come before this increment.
    fsQueue.pop_front();
    ++fsRunningChannels;
    if (common.stat) (void)common.stat->IncreaseCount(statNames::FolderSizeThreads);
}

void fsFinishChannel() {
    std::lock_guard lock(fsSync);
    --fsRunningChannels;
    if (common.stat) (void)common.stat->DecreaseCount(statNames::FolderSizeThreads);
}

void fsChannel(const std::string& folder, const heldFolder& held) {
    std::exception_ptr failure;
    try {
        infolog.Printf("Start scrutinize size of the folder '%s'", folder);
        const uint32_t hash = fsPrepare(folder);
        auto job = std::make_shared<scrutinizeSize>();
        job->requestedFolder = folder;
        job->held = held;
        std::future<int64_t> size = job->size.get_future();
        if (!startTask([folder, job] { fsScrutinizeFolderSize(folder, job); })) {
            // Without a measuring task nothing would fulfil the promise, and size.get() below
            // would block for good.
            checkErr(vesk::fail(fmt::sprintf("Can't start to scrutinize size of the folder '%s'", folder)));
        }
        // Blocks until the measuring task or the guard answers; a 0 from either is stored like any
        // other size.
        fsFinish(folder, hash, size.get());
        infolog.Printf("Finished scrutinize size of the folder '%s'", folder);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The place must be given back first: with a limit of 1, fsCreateChannel would otherwise
        // still count this worker and start nothing.
        fsFinishChannel();
        fsCreateChannel();
        return;
    }
    criticallog.Println(failureText(failure));
    criticallog.Println(vesk::StackText());
    fsFinishChannel();
    fsCreateChannel();
    warnlog.Println(
        "Scrutinizing size of the folder has been stopped cause the folder structure has been changed. So now we "
        "push the request into Queue.");
    // The place is already free, so other folders can be measured during the pause; passing `held`
    // on makes the retry measure the same opened folder.
    queueAgainLater(folder, held);
}

void fsScrutinizeFolderSize(const std::string& folder, const std::shared_ptr<scrutinizeSize>& job) {
    // The guard may check before the measurement has begun; it then finds lastEnterFolder empty
    // and just pauses.
    if (!startTask([job] { fsCheckLack(job); })) {
        errlog.Printf("Can't guard the scrutinizing size of the folder '%s' against a stall", folder);
    }
    int64_t size = 0;
    try {
        size = fsFolderSize(folder, *job);
    } catch (...) {
        // The worker still gets its one size; the failure ends only this
        // measurement.
        criticallog.Println(failureText(std::current_exception()));
        size = 0;
    }
    std::lock_guard lock(job->syncLock);
    job->handOverLocked(size);
}

void fsCheckLack(const std::shared_ptr<scrutinizeSize>& job) {
    const std::stop_token stop = job->guardStop.get_token();
    for (;;) {
        {
            std::lock_guard lock(job->syncLock);
            if (job->finished) return;
            if (!job->lastEnterFolder.empty()) {
                const std::chrono::duration<double, std::ratio<3600>> running =
                    vesk::Clock::current().now() - job->lastEnterFolderTime;
                // The comparison is strict: a check at exactly 60 minutes lets the measurement go
                // on, and the next one, at 61 minutes, gives up on it.
                if (running.count() > stallHours) {
                    job->handOverLocked(0);
                    errlog.Printf(
                        "Detected the scrutinizes folder size has lacked in the folder '%s', requested original "
                        "folder is '%s'. Operation has been stopped",
                        job->lastEnterFolder, job->requestedFolder);
                    return;
                }
            }
        }
        // Sleeps without syncLock, so that the measuring task can hand its size over meanwhile.
        vesk::Clock::current().sleepFor(guardInterval, stop);
    }
}

int64_t fsFolderSize(const std::string& folder, scrutinizeSize& job) {
    {
        std::lock_guard lock(job.syncLock);
        // The guard's hour counts from here; the time is not renewed later, so the limit covers
        // the whole folder, subfolders included.
        job.lastEnterFolder = folder;
        job.lastEnterFolderTime = vesk::Clock::current().now();
    }
    auto [size, err] = calcFolderSize(stringHash(folder), folder, job.held ? job.held->get() : -1);
    if (err) {
        warnlog.Printf("Try to scrutinizes size of a path '%s' but an error occurred. %s", folder, err.text());
        return 0;
    }
    // Comes before the hand-over, so the worker keeps its place during the pause and the next
    // folder starts later.
    vesk::Clock::current().sleepFor(pauseAfterMeasurement);
    return size;
}

uint32_t fsPrepare(const std::string& folder) {
    const uint32_t hash = stringHash(folder);
    prepareFolderSizeRow(hash, folder);
    return hash;
}

// The row is found by its hash, so the path is not needed here.
void fsFinish(const std::string& /*folder*/, uint32_t hash, int64_t size) { storeFolderSize(hash, size); }

std::deque<std::string> fsWaiting() {
    std::lock_guard lock(fsSync);
    std::deque<std::string> folders;
    for (const auto& waiting : fsQueue) folders.push_back(waiting.folder);
    return folders;
}

int64_t fsRunning() {
    std::lock_guard lock(fsSync);
    return fsRunningChannels;
}

bool fsWaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(tasksSync);
    // A worker starts its successor or its retry task before its own count-down, so liveTasks does
    // not touch zero between them.
    return tasksIdle.wait_for(lock, limit, [] { return liveTasks == 0; });
}

}  // namespace vorn
