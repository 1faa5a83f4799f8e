/*
 * Sends file-change notices, user pushes and mobile pushes over HTTP, with time limits that
 * postOptions reads from the shared settings at each post. File changes can be handed to a small
 * pool of background threads, which calls the same blocking function a direct caller would use.
 * The user pushes go through pushMessage, which checks the enable setting and then calls postPush,
 * which does not. The mobile push has its own URL and depends on that alone.
 */
#include "vornserver/notify/notification.h"

#include <fmt/printf.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "vesk/json/json.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"

namespace vorn {
namespace {

constexpr int64_t defaultConnectTimeoutSeconds = 10;
constexpr int64_t defaultTimeoutSeconds = 60;

}  // namespace

vesk::http::ClientOptions postOptions() {
    const config::push& p = common.VornServerInfo.PushInfo;
    vesk::http::ClientOptions o;
    // Zero or a negative setting means the default, so a time limit can't be switched off: 0 gives
    // 10 seconds here, while 3 gives 3.
    o.connectTimeout = std::chrono::seconds(p.ConnectTimeout > 0 ? p.ConnectTimeout : defaultConnectTimeoutSeconds);
    o.timeout = std::chrono::seconds(p.Timeout > 0 ? p.Timeout : defaultTimeoutSeconds);
    o.keepCookies = false;
    return o;
}

namespace {

// A few long-lived workers draining one list of notifications. The workers
// are started on demand and hold the state themselves, so they outlive the
// static handle at process exit without a dangling reference.
class notifyWorkers {
public:
    static constexpr int maxWorkers = 4;

    // Queues the job and makes sure a worker will take it. With nobody idle and fewer than four
    // workers, a new one starts; it needs no signal, since it finds the job already queued. With
    // four busy workers a fifth job just stays queued, the signal wakes nobody, and the first
    // worker to finish takes it.
    void push(std::function<void()> job) {
        std::lock_guard lock(s_->sync);
        s_->jobs.push_back(std::move(job));
        if (s_->idle == 0 && s_->workers < maxWorkers) {
            ++s_->workers;
            // The thread gets its own shared_ptr to the state, which keeps the mutex and queue
            // alive for as long as it runs.
            std::thread(run, s_).detach();
        } else {
            s_->ready.notify_one();
        }
    }

    void waitIdle() {
        std::unique_lock lock(s_->sync);
        // Both conditions are needed: the queue is already empty while the last job is still
        // running. Jobs pushed during the wait extend it.
        s_->done.wait(lock, [&] { return s_->jobs.empty() && s_->busy == 0; });
    }

private:
    struct state {
        // Held by a worker at all times except while it waits or runs a job.
        std::mutex sync;  // guards everything below
        std::condition_variable ready;
        std::condition_variable done;
        std::deque<std::function<void()>> jobs;
        int workers = 0;
        int idle = 0;
        int busy = 0;
    };

    // A worker's endless loop: wait for a job, take it, run it unlocked, repeat. When jobs are
    // already queued the wait returns at once, so a backlog is drained without further signals.
    static void run(std::shared_ptr<state> s) {
        std::unique_lock lock(s->sync);
        for (;;) {
            ++s->idle;
            s->ready.wait(lock, [&] { return !s->jobs.empty(); });
            --s->idle;
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            // Raised under the same lock as the pop, so waitIdle can't see an empty queue and no
            // busy worker while a job is in hand.
            ++s->busy;
            // Unlocked during the post, which may last up to its time limit, so that callers can
            // go on queueing and other workers can take jobs.
            lock.unlock();
            try {
                job();
            } catch (const std::exception& e) {
                criticallog.Printf("A notification has been failed. %s", e.what());
            }
            lock.lock();
            --s->busy;
            if (s->jobs.empty() && s->busy == 0) s->done.notify_all();
        }
    }

    std::shared_ptr<state> s_ = std::make_shared<state>();
};

notifyWorkers& workers() {
    // Created on first use; no thread starts until the first push.
    static notifyWorkers w;
    return w;
}

}  // namespace

vesk::Result<std::string> notifyCall(const std::string& doc, const vesk::http::Form& form) {
    const std::string url = fmt::sprintf("%s/%s", common.VornServerInfo.NotificationInfo.TargetURL, doc);
    vesk::http::Client client(postOptions());
    auto reply = vesk::http::Post(client, url, "application/x-www-form-urlencoded", vesk::http::EncodeForm(form));
    if (isErr(reply.err)) return {{}, reply.err};
    return {std::move(reply.value.body), {}};
}

// Blocks until the target answers or the time limit passes. An action other than moved or deleted
// sends nothing, and targetPath2 is used only for a move.
void notifyFileChange(const std::string& targetPath, const std::string& targetPath2, int notifyAction) {
    if (common.VornServerInfo.NotificationInfo.TargetURL.empty()) return;
    if (notifyAction == notifyActionMoved) {
        if (notifyCall("moveDoc", {{"source_path", {targetPath}}, {"dest_path", {targetPath2}}}).err) {
            errlog.Printf(
                "Notified moving a file from '%s' to '%s' has been failed. Please check the notification target URL",
                targetPath, targetPath2);
        }
    } else if (notifyAction == notifyActionDeleted) {
        if (notifyCall("deleteDoc", {{"path", {targetPath}}}).err) {
            errlog.Printf("Notified deleting a file '%s' has been failed. Please check the notification target URL",
                          targetPath);
        }
    }
}

void goNotifyFileChange(const std::string& targetPath, const std::string& targetPath2, int notifyAction) {
    // Checked here as well, so that without a target no job is queued and no worker started. The
    // worker checks again, as the setting is read anew when the job runs.
    if (common.VornServerInfo.NotificationInfo.TargetURL.empty()) return;
    // Captures copies, because the caller's strings may be gone by the time a worker runs the job.
    workers().push([=] { notifyFileChange(targetPath, targetPath2, notifyAction); });
}

void waitNotificationsIdle() { workers().waitIdle(); }

vesk::Error postPush(const std::string& userID, const nlohmann::json& message) {
    const config::push& p = common.VornServerInfo.PushInfo;
    auto text = vesk::json::Encode(message);
    if (text.err) return text.err;
    const std::string url = fmt::sprintf("http://%s:%d/push", p.ServerAddress, p.Port);
    vesk::http::Client client(postOptions());
    return vesk::http::HTTPFormPostEx(client, url,
                                      {{"domain", {p.Domain}}, {"userId", {userID}}, {"message", {text.value}}});
}

void pushMessage(const std::string& userID, const nlohmann::json& message) {
    if (!common.VornServerInfo.PushInfo.Enable) {
        infolog.Println("Push report ignored because the configuration");
        return;
    }
    dispErrStack(postPush(userID, message));
}

void pushReportEx(const std::string& userID, const std::string& messageKOR, const std::string& messageENG,
                  const std::string& refreshFolder) {
    nlohmann::json message = {
        {"command", "report"},
        {"english_message", messageENG},
        {"internal_push", true},
        {"korean_message", messageKOR},
    };
    // The key is absent rather than empty when there is no folder to refresh.
    if (!refreshFolder.empty()) message["folder_refresh"] = refreshFolder;
    pushMessage(userID, message);
}

void pushReportSessionRegistrationRequired(const std::string& userID) {
    pushMessage(userID, {{"command", "session_registration_required"}, {"internal_push", true}});
}

bool pushNotification(const std::string& clientPushID, const std::string& kind, int64_t takeoutID,
                      const std::string& title, const std::string& message) {
    const config::push& p = common.VornServerInfo.PushInfo;
    if (p.MobilePushURL.empty()) return false;
    const nlohmann::json body = {
        {"data", {{"kind", kind}, {"message", message}, {"takeout_id", takeoutID}, {"title", title}}},
        {"to", clientPushID},
    };
    auto text = vesk::json::Encode(body);
    if (text.err) return false;
    vesk::http::ClientOptions options = postOptions();
    // The header is added only when a key is set; without one the post still goes out.
    if (!p.MobilePushKey.empty()) options.headers.push_back("Authorization: key=" + p.MobilePushKey);
    vesk::http::Client client(options);
    return !vesk::http::Post(client, p.MobilePushURL, "application/json", std::move(text.value)).err;
}

}  // namespace vorn
