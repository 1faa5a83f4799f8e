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

// Posts the message with the domain (and the user) to `doc` of the push server.
void post(const std::string& doc, const nlohmann::json& message, const std::string* userID) {
    const config::push& p = common.VornServerInfo.PushInfo;
    const std::string command = message.value("command", "");
    auto text = vesk::json::Encode(message);
    if (text.err) {
        errlog.Printf("Can't post '%s' to the push server. %s", command, text.err.text());
        return;
    }
    vesk::http::Form form{{"domain", {p.Domain}}, {"message", {text.value}}};
    if (userID != nullptr) form["userId"] = {*userID};
    const std::string url = fmt::sprintf("http://%s:%d/%s", p.ServerAddress, p.Port, doc);
    vesk::http::Client client(postOptions());
    // The answer and its status are not looked at: an answer is a delivery.
    if (vesk::Error err = vesk::http::HTTPFormPostEx(client, url, form)) {
        errlog.Printf("Can't post '%s' to the push server. %s", command, err.text());
    }
}

}  // namespace

void kelmAppliancePushBroadcastEx(const std::string& command, const std::string& arg) {
    post("broadcast", {{"arg", arg}, {"command", command}, {"internal_push", false}}, nullptr);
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
