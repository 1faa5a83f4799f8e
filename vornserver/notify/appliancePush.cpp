/*
 * Turns a command into a form post in two steps: preparePost encodes the JSON message and copies
 * the address, domain and time limits out of the shared settings, and send delivers that copy. The
 * push functions do both at once on the caller's thread, so they block until the post ends, while
 * the prepare function hands back the first half for a later send. A settings change between the
 * two steps does not reach a post already prepared.
 */
#include "vornserver/notify/appliancePush.h"

#include <fmt/printf.h>

#include <nlohmann/json.hpp>

#include "vesk/http/http.h"
#include "vesk/json/json.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/notify/notification.h"

namespace vorn {
namespace {

// The post of the message with the domain (and the user) to `doc` of the
// push server, as the settings stand now.
kelmAppliancePost preparePost(const std::string& doc, const nlohmann::json& message, const std::string* userID) {
    const config::push& p = common.VornServerInfo.PushInfo;
    kelmAppliancePost post;
    // Read before encoding, so that a message that can't be encoded still has its command in the
    // error line. value() needs a JSON object and throws on other types.
    post.command = message.value("command", "");
    auto text = vesk::json::Encode(message);
    if (text.err) {
        post.err = text.err.text();
        return post;
    }
    post.form = {{"domain", {p.Domain}}, {"message", {text.value}}};
    // A null userID leaves the field out, as a broadcast needs; an empty string would still send
    // an empty userId.
    if (userID != nullptr) post.form["userId"] = {*userID};
    post.url = fmt::sprintf("http://%s:%d/%s", p.ServerAddress, p.Port, doc);
    post.options = postOptions();
    return post;
}

void post(const std::string& doc, const nlohmann::json& message, const std::string* userID) {
    (void)preparePost(doc, message, userID).send();
}

}  // namespace

bool kelmAppliancePost::send() const {
    // A failed encoding leaves url and form empty, so this check must come before they are used.
    if (!err.empty()) {
        errlog.Printf("Can't post '%s' to the push server. %s", command, err);
        return false;
    }
    vesk::http::Client client(options);
    // The answer and its status are not looked at: an answer is a delivery.
    if (vesk::Error e = vesk::http::HTTPFormPostEx(client, url, form)) {
        errlog.Printf("Can't post '%s' to the push server. %s", command, e.text());
        return false;
    }
    return true;
}

kelmAppliancePost kelmAppliancePrepareBroadcast(const std::string& command, const std::string& arg) {
    return preparePost("broadcast", {{"arg", arg}, {"command", command}, {"internal_push", false}}, nullptr);
}

void kelmAppliancePushBroadcastEx(const std::string& command, const std::string& arg) {
    (void)kelmAppliancePrepareBroadcast(command, arg).send();
}

void kelmAppliancePushBroadcast(const std::string& command) { kelmAppliancePushBroadcastEx(command, ""); }

void kelmAppliancePush(const std::string& command, const std::string& userID) {
    post("push", {{"command", command}, {"internal_push", false}}, &userID);
}

void wardlynAppliancePushReport(const std::string& command, const std::string& label, const std::string& path) {
    static const std::string userID = "wardlyn_appliance";
    post("push", {{"command", command}, {"internal_push", true}, {"label", label}, {"path", path}}, &userID);
}

}  // namespace vorn
