#pragma once
// The small appliance's posts to the push server, which relays them to the
// appliance's clients: a broadcast to every client of the domain ("/broadcast")
// or a push to one user ("/push"). The message is a JSON object with its
// `command` (and for a broadcast its `arg`) and `internal_push` false.
//
// The posts are sent whether or not `push` `enable` is set, each with a fresh
// client under the push time limits. None ever fails the caller: a post that
// cannot be delivered, or gets no answer in time, is one error line and the
// caller goes on (a transaction that posts still answers, a backup run goes on).

#include <string>

#include "vesk/http/http.h"

namespace vorn {

// One post made ready with the push settings of the moment, to be sent later
// (from another task): a caller that must not wait for the push server hands
// it over and goes on.
struct kelmAppliancePost {
    std::string command;  // for the log
    std::string url;
    vesk::http::Form form;
    vesk::http::ClientOptions options;
    std::string err;  // why the message could not be made; send() then only logs it

    // Posts it and waits for the answer within the push time limits; whether
    // it was delivered (a failure is one error line).
    bool send() const;
};

// The broadcast of `command` with `arg`, ready to send.
kelmAppliancePost kelmAppliancePrepareBroadcast(const std::string& command, const std::string& arg);

// Broadcasts `command` with its argument `arg` to every client of the domain.
void kelmAppliancePushBroadcastEx(const std::string& command, const std::string& arg);

// The same with an empty argument.
void kelmAppliancePushBroadcast(const std::string& command);

// Pushes `command` to the clients of `userID`.
void kelmAppliancePush(const std::string& command, const std::string& userID);

// The web-protection appliance's report to its clients (the user
// "wardlyn_appliance") that a USB partition was mounted ("mount") or unmounted
// ("unmount") at the storage folder `path` (its name), with the partition's
// label; the message is marked `internal_push` true.
void wardlynAppliancePushReport(const std::string& command, const std::string& label, const std::string& path);

}  // namespace vorn
