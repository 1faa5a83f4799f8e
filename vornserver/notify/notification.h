#pragma once
// Outbound notifications and pushes: the notification target told of moved
// and deleted files, the push server's "/push" envelope with the file layer's
// commands, and the mobile push service that wakes approvers' phones.
//
// Every post has connect and overall time limits (the `push` section's
// `connect_timeout` and `timeout`), and none of them ever fails the caller: a
// client whose work is done still gets its answer.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk/base/error.h"
#include "vesk/http/http.h"

namespace vorn {

// The limits of every outbound post (`push` `connect_timeout` and `timeout`,
// with sound defaults), a fresh cookie-less client each.
vesk::http::ClientOptions postOptions();

inline constexpr int notifyActionMoved = 1;
inline constexpr int notifyActionDeleted = 2;

// Tells the notification target of a move (targetPath the old path,
// targetPath2 the new one) or a delete (targetPath). Nothing without a
// `target_url`; a post that gets no answer is logged at error level.
void notifyFileChange(const std::string& targetPath, const std::string& targetPath2, int notifyAction);

// notifyFileChange on the notification workers, so that neither the delay nor
// the failure of the target ever holds up the caller. Notifications of
// different calls may arrive in any order.
void goNotifyFileChange(const std::string& targetPath, const std::string& targetPath2, int notifyAction);

// Tests: waits until every queued notification has been sent.
void waitNotificationsIdle();

// Posts the form to "<target_url>/<doc>" and answers the reply body whatever
// its status; a transport failure is logged at warning level and returned.
vesk::Result<std::string> notifyCall(const std::string& doc, const vesk::http::Form& form);

// Posts `message` to the user through the push server whether or not pushes
// are enabled, and returns the failure (a general request job raises it).
vesk::Error postPush(const std::string& userID, const nlohmann::json& message);

// Sends `message` (a JSON object with its "command") to the user through the
// push server. With push disabled only an info line is written; a post that
// fails is logged at error level with its stack and the caller goes on.
void pushMessage(const std::string& userID, const nlohmann::json& message);

// A "report" command: the message in the local language and in English, and
// the folder the client should refresh (left out when empty).
void pushReportEx(const std::string& userID, const std::string& messageKOR, const std::string& messageENG,
                  const std::string& refreshFolder);

// Asks the user's client to register its session again.
void pushReportSessionRegistrationRequired(const std::string& userID);

// Posts one message to the mobile push service for the app registered as
// `clientPushID`: true when an answer came back (whatever its status), false
// when no service is configured or it could not be reached.
bool pushNotification(const std::string& clientPushID, const std::string& kind, int64_t takeoutID,
                      const std::string& title, const std::string& message);

}  // namespace vorn
