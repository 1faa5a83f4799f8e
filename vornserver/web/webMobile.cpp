// The mobile approval app's key exchange and login. The app fetches a fresh
// RSA public key, seals its own AES key under it, then sends its login fields
// enciphered with that AES key. The forms (PKCS#1 v1.5, AES-ECB with zero
// padding, an MD5 password digest) are what the app and the administration
// component speak, so they stay. No password, digest, key or decrypted field
// is ever logged.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vesk/base/utf8.h"
#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/crypto/rsa.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/crypto/aes.h"
#include "vornserver/web/webDocs.h"

namespace vorn {

namespace {

constexpr int mobileKeyBits = 2048;

// The user_info values a mobile login reads and merges; all "" without a row.
struct mobileUserRow {
    std::string passwdEx;
    std::string androidPushID;
    std::string androidLanguage;
    std::string iosPushID;
    std::string iosLanguage;
    std::string orgID;
};

mobileUserRow readMobileUser(const std::string& userID) {
    auto [row, err] = common.db.QueryCol(
        "select ifnull(ui_passwd_ex, ''), ifnull(ui_android_push_id, ''), ifnull(ui_android_language, ''), "
        "ifnull(ui_ios_push_id, ''), ifnull(ui_ios_language, ''), ifnull(oi_orgid, '') from user_info where "
        "ui_userid = ?",
        userID);
    checkErr(err);
    return {row.StringAt(0), row.StringAt(1), row.StringAt(2), row.StringAt(3), row.StringAt(4), row.StringAt(5)};
}

// The request's value when it says something, else the stored one.
std::string merged(const std::string& requested, const std::string& stored) {
    return requested.empty() ? stored : requested;
}

// Whether `userID` is the first approver (ui_level with bit 32) of his
// organisation that the database returns.
bool isFirstApprover(const std::string& userID) {
    auto [row, err] = common.db.QueryCol(
        "select ui_userid from user_info where oi_orgid = (select oi_orgid from user_info where ui_userid = ?) and "
        "(ifnull(ui_level, 0) & 32) = 32 limit 1",
        userID);
    checkErr(err);
    const std::string approver = row.StringAt(0);
    return !approver.empty() && approver == userID;
}

// Key pairs for /mobileGetPublicKey, made ahead by one task of their own and
// handed out once each: anonymous callers cost at most that task's processor
// time, however many they are. A request finding none ready waits for the
// next one, a few requests at once; the rest fail as a key that cannot be
// made does.
class mobileKeyStock {
public:
    static constexpr std::size_t ahead = 4;  // pairs kept ready
    static constexpr int waiters = 4;        // requests waiting for one at once
    static constexpr std::chrono::seconds wait{5};

    vesk::Result<std::shared_ptr<const vesk::RSAKeyPair>> take() {
        std::unique_lock lock(mutex_);
        if (!maker_.joinable()) maker_ = std::jthread([this](std::stop_token stop) { make(stop); });
        if (ready_.empty()) {
            if (waiting_ >= waiters) return {nullptr, vesk::fail("Too many key pairs are asked for at once")};
            ++waiting_;
            cv_.wait_for(lock, wait, [&] { return !ready_.empty() || failed_; });
            --waiting_;
        }
        if (ready_.empty()) return {nullptr, vesk::fail(failed_ ? failure_ : "No key pair was made in time")};
        auto pair = std::move(ready_.front());
        ready_.pop_front();
        cv_.notify_all();
        return {std::move(pair), {}};
    }

private:
    void make(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            cv_.wait(lock, stop, [&] { return ready_.size() < ahead; });
            if (stop.stop_requested()) return;
            lock.unlock();
            auto pair = vesk::RSAKeyPair::Generate(mobileKeyBits);
            lock.lock();
            failed_ = static_cast<bool>(pair.err);
            if (pair.err) {
                failure_ = pair.err.text();
                cv_.notify_all();
                // Tried again at the next request's wait, not in a busy loop.
                cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
                continue;
            }
            ready_.push_back(std::move(pair.value));
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::shared_ptr<const vesk::RSAKeyPair>> ready_;
    int waiting_ = 0;
    bool failed_ = false;
    std::string failure_;
    std::jthread maker_;  // last: stopped (its waits end) and joined before the rest goes
};

mobileKeyStock& keyStock() {
    static mobileKeyStock stock;
    return stock;
}

}  // namespace

void webDoc::mobileGetPublicKey(vesk::web::Param& param, webSession& ws) {
    auto pair = keyStock().take();
    checkErr(pair.err);
    auto der = pair.value->PublicKeyDER();
    checkErr(der.err);
    ws.setPrivateKey(std::move(pair.value));
    param.Ret["public_key"] = vesk::HexEncode(der.value);
    param.Success();
}

void webDoc::mobileSetSecurityKey(vesk::web::Param& param, webSession& ws) {
    const std::optional<std::string> sealed = vesk::HexDecodeStrict(param.GetParam("security_key"));
    const auto pair = ws.privateKey();
    if (!pair || !sealed) {
        param.Fail("!!");
        return;
    }
    auto key = pair->Decrypt(*sealed);
    if (isErr(key.err)) {
        param.Fail("Can't decrypts the key");
        return;
    }
    ws.setSecurityKey(std::move(key.value));
    param.Success();
}

void webDoc::mobileLogin(vesk::web::Param& param, webSession& ws) {
    const std::string key = ws.securityKey();
    // A key AES refuses (none set yet, or of a wrong length) is raised by the
    // first decryption, whatever the field holds.
    const auto field = [&](const char* name) {
        return decryptStringEx(key, vesk::LeadingHexBytes(param.GetParam(name)));
    };
    const std::string userID = field("id");
    const std::string password = field("pwd");
    const std::string androidPushID = field("android_push_id");
    const std::string iosPushID = field("ios_push_id");
    const std::string androidLanguage = param.GetParam("android_language");
    const std::string iosLanguage = param.GetParam("ios_language");

    // A user ID that deciphers to no text names nobody; the database would
    // refuse it as a parameter.
    const mobileUserRow stored = vesk::utf8::valid(userID) ? readMobileUser(userID) : mobileUserRow{};
    if (stored.passwdEx.empty() || stored.passwdEx != vesk::MD5String(password)) {
        param.Fail("Login ID or password are invalid");
        return;
    }
    auto [res, err] = common.db.Exec(
        "update user_info set ui_android_push_id = ?, ui_android_language = ?, ui_ios_push_id = ?, "
        "ui_ios_language = ? where ui_userid = ?",
        merged(androidPushID, stored.androidPushID), merged(androidLanguage, stored.androidLanguage),
        merged(iosPushID, stored.iosPushID), merged(iosLanguage, stored.iosLanguage), userID);
    if (err) {
        errlog.Println("Can't update an Android push ID and an IOS push ID on the table 'user_info'");
        param.Fail("Database error occurred");
        return;
    }
    ws.mobileLogin(userID, stored.orgID);
    param.Ret["approver"] = isFirstApprover(userID);
    param.Success();
}

}  // namespace vorn
