// The imaging routes: device registration, approval and confirmation, the
// device's token login and the journal upload.

#include "vornserver/web/webImaging.h"

#include <fmt/printf.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"
#include "vesk/crypto/rsa.h"
#include "vesk/database/value.h"
#include "vesk/http/http.h"
#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/secretKey.h"
#include "vornserver/core/util.h"
#include "vornserver/notify/notification.h"
#include "vornserver/web/webDocs.h"

namespace vorn {

namespace {

// A row starts as requested when the device registers. The approval on the journaling server and
// its delivery on the device then set confirmed or rejected. The values are stored in the
// database, so renumbering them would change the meaning of existing rows, and the login admits
// only rows holding statusConfirmed.
constexpr int16_t statusRequested = 1;
constexpr int16_t statusConfirmed = 2;
constexpr int16_t statusRejected = 3;
constexpr int secretKeyBits = 256;
constexpr size_t plainKeyDigits = 64;

std::string keyFilePath() { return vesk::JoinPath(common.configPath, keyEncryptionKeyFile); }

// Wipes a key held in a local text when the text goes.
struct wiped {
    // Held by reference, so the guard must be declared after the text it wipes: locals are
    // destroyed in reverse order, and the buffer is then still alive. Only the buffer the string
    // holds at that moment is overwritten, so the text should not grow or be reassigned while it
    // carries a key.
    std::string& text;
    ~wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Answers the refusal where the imaging tables do not exist.
bool refusedHere(vesk::web::Param& param) {
    // A true result means the answer is already set, so the caller has to return at once.
    if (imagingJournalServed()) return false;
    param.Fail(imagingNotServed);
    return true;
}

// True for an empty text as well, so the caller checks the length itself. The cast matters because
// isxdigit is undefined for negative char values.
bool isHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether a device's confirmation post counts: a 2xx answer whose body, when
// it is JSON, says `result` true. `why` tells otherwise.
bool confirmationTaken(const vesk::http::Reply& reply, std::string& why) {
    if (reply.status < 200 || reply.status > 299) {
        why = fmt::sprintf("The imaging kelm answered the HTTP status %d", reply.status);
        return false;
    }
    // Parsing without exceptions turns a malformed or empty body into a discarded value. With a
    // 2xx status that counts as taken.
    const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    if (answer.is_discarded()) return true;
    // The is_object test comes first because value() throws on other JSON types. A missing
    // `result` becomes null and the string "true" is not the boolean, so both fall through to the
    // refusal, as does a bare array or number.
    if (answer.is_object() && answer.value("result", nlohmann::json()) == true) return true;
    why = "The imaging kelm refused the confirmation";
    if (answer.is_object() && answer.contains("message") && answer["message"].is_string()) {
        why += ": " + vesk::strutils::LogCut(answer["message"].get<std::string>());
    }
    return false;
}

// Posts the approval's verdict to the device; "" when the device took it.
std::string confirmToDevice(const std::string& ip, const vesk::http::Form& form) {
    // The device is called on the port this server itself is configured with, so both ends must
    // use the same web port.
    const std::string url =
        fmt::sprintf("http://%s:%d/confirmedImagingKelmRegistration", ip, common.VornServerInfo.WebServerInfo.Port);
    vesk::http::Client client(postOptions());
    auto reply = vesk::http::Post(client, url, "application/x-www-form-urlencoded", vesk::http::EncodeForm(form));
    // A failed transfer and a refusing answer both come back as a non-empty reason, so callers
    // need only one test.
    if (reply.err) return reply.err.text();
    std::string why;
    return confirmationTaken(reply.value, why) ? "" : why;
}

}  // namespace

bool imagingJournalServed() {
    return common.VornServerInfo.ServerInfo.KelmApplianceMode && common.VornServerInfo.Imaging.Enable;
}

vesk::Result<std::string> protectImagingKey(std::string_view key) {
    // Protecting may create the key file on first use, whereas readImagingKey only loads it: a
    // newly made key could not open a value protected under an earlier one.
    auto kek = loadOrCreateKeyEncryptionKey(keyFilePath());
    if (kek.err) return {{}, kek.err};
    // The return value is built before the guard runs, so wiping the key-encryption key here does
    // not disturb the result.
    wiped w{kek.value};
    return protectSecret(kek.value, key);
}

vesk::Result<std::string> readImagingKey(const std::string& stored) {
    if (!isProtectedSecret(stored)) {
        // Length and digits are checked up front because HexDecode reports no error here. The 64
        // digits decode to the 32 bytes of a 256-bit key.
        if (stored.size() != plainKeyDigits || !isHexDigits(stored)) {
            return {{}, vesk::Error("The stored secret key is neither protected nor 64 hex digits")};
        }
        return {vesk::HexDecode(stored), {}};
    }
    auto kek = loadKeyEncryptionKey(keyFilePath());
    if (kek.err) return {{}, kek.err};
    wiped w{kek.value};
    return unprotectSecret(kek.value, stored);
}

std::string imagingTokenRefusal(const std::string& mac, std::string_view key, const std::string& tokenHex,
                                vesk::Clock::time_point now) {
    // Decryption gives no error of its own. A wrong key or damaged token shows up as text that
    // fails one of the checks below.
    std::string plain = vesk::DecryptAES(key, vesk::HexDecode(tokenHex));
    wiped w{plain};
    const std::vector<std::string> parts = vesk::strutils::Split(plain, ":");
    // Exactly one colon is allowed, so the device must write its mac without colons:
    // "aabbccddeeff:1700000000" gives two parts, while "aa:bb:cc:dd:ee:ff:1700000000" gives seven
    // and ends in Code 1.
    if (parts.size() != 2) return "Invalid token! - Code 1";
    if (lowerText(parts[0]) != lowerText(mac)) return "Invalid token! - Code A";
    int64_t seconds = 0;
    const std::string& text = parts[1];
    // from_chars skips no blanks and reports overflow through ec. Comparing `end` with the end of
    // the text also refuses trailing characters, such as "1700000000x".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return "Invalid token! - Code 2";
    // Either way: a token dated ahead would otherwise stay good for ever.
    const long double nowSeconds =
        static_cast<long double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) /
        1e9L;
    // The limit itself is excluded, and the server's time keeps its fraction: a token dated 1000
    // is admitted at 1059.5 and refused at 1060.0, and likewise refused at 940.0.
    if (!(std::fabs(nowSeconds - static_cast<long double>(seconds)) < imagingTokenSeconds)) {
        return "Invalid token! - Code 3";
    }
    return "";
}

void webDoc::registerImagingKelm(vesk::web::Param& param, webSession&) {
    if (refusedHere(param)) return;
    const std::string ip = param.GetParam("ip");
    const std::string mac = param.GetParam("mac");
    const std::string publicKey = param.GetParam("public_key");
    const int64_t reqNo = param.GetParamInt64("req_no");
    // Zero stands for a missing request number, so a device has to choose a non-zero one. The
    // device later finds its own registration by this number.
    if (ip.empty() || mac.empty() || publicKey.empty() || reqNo == 0) {
        param.Fail("ip, mac, public_key and req_no are required");
        return;
    }
    auto [known, err] = common.db.QueryCol("select count(*) from imaging_journaling_client where mac = ?", mac);
    checkErr(err);
    // A row of whatever status blocks a new request, so a rejected device cannot apply again under
    // the same mac while its row remains.
    if (known.Int64At(0) > 0) {
        param.Fail("The client requested its registration already!");
        return;
    }
    // Name, secret key and confirmation time are left out here; the approval fills them in.
    checkErr(common.db
                 .Exec("insert into imaging_journaling_client(mac, ip, public_key, req_no, status, requested_at) "
                       "values(?, ?, ?, ?, ?, ?)",
                       mac, ip, publicKey, reqNo, statusRequested, vesk::xsql::Now())
                 .err);
    param.Success();
}

void webDoc::approvalImagingKelmRegistration(vesk::web::Param& param, webSession&) {
    if (refusedHere(param)) return;
    const std::string mac = param.GetParam("mac");
    if (mac.empty()) {
        param.Fail("mac and approval are required");
        return;
    }
    const bool approval = param.GetParamBool("approval");
    const std::string name = param.GetParamDefault("name", "unknown");

    std::string publicKey, ip;
    int64_t reqNo = 0;
    // The status is not part of this lookup, so a device already confirmed or rejected can be
    // decided again. A repeated approval makes a new key and replaces the stored one.
    const vesk::Error err =
        common.db.QueryRow("select public_key, ip, req_no from imaging_journaling_client where mac = ?", mac)
            .Scan(publicKey, ip, reqNo);
    // Tested before checkErr so that an unknown mac gets a plain answer instead of being raised as
    // a database failure.
    if (err.Is(vesk::ErrKind::NoRows)) {
        param.Fail("Can't find the request");
        return;
    }
    checkErr(err);

    // Only sets the answer; the caller still has to return.
    const auto unconfirmed = [&](const std::string& why) {
        param.Fail(
            fmt::sprintf("Can't confirm an imaging kelm (%s:%s) to registration. Make sure the imaging kelm "
                         "online before approval its registration. %s",
                         vesk::strutils::LogCut(ip), vesk::strutils::LogCut(mac), why));
    };

    // The device is told before the row changes, so one that cannot be reached keeps its earlier
    // status and the decision can be repeated. A rejection leaves any stored key in its column,
    // but the login's status condition keeps it from being used.
    if (!approval) {
        if (const std::string why = confirmToDevice(ip, {{"req_no", {std::to_string(reqNo)}}, {"approval", {"false"}}});
            !why.empty()) {
            unconfirmed(why);
            return;
        }
        checkErr(common.db
                     .Exec("update imaging_journaling_client set status = ?, name = ?, confirmed_at = ? where mac = ?",
                           statusRejected, name, vesk::xsql::Now(), mac)
                     .err);
        param.Success();
        return;
    }

    auto key = vesk::GenerateAESKey(secretKeyBits);
    // Placed ahead of the error check so that the key is wiped on every way out, including the
    // early returns below.
    wiped keyWiped{key.value};
    if (key.err) {
        param.Fail(
            fmt::sprintf("Can't make a secret key for the imaging kelm client '%s:%s'. %s", vesk::strutils::LogCut(ip),
                         vesk::strutils::LogCut(mac), key.err.text()));
        return;
    }
    // Protected before the device is told, so that a key the server cannot
    // keep is never handed out.
    auto stored = protectImagingKey(key.value);
    if (stored.err) {
        param.Fail(fmt::sprintf("Can't protect the secret key of the imaging kelm client '%s:%s'. %s",
                                vesk::strutils::LogCut(ip), vesk::strutils::LogCut(mac), stored.err.text()));
        return;
    }
    // Registration stores the public key unchecked, so a malformed one is first noticed here,
    // before anything is sent.
    auto sealed = vesk::RSAEncrypt(key.value, vesk::HexDecode(publicKey));
    if (sealed.err) {
        param.Fail(fmt::sprintf("Can't encrypt the secret key that requested by the imaging kelm client '%s:%s'. %s",
                                vesk::strutils::LogCut(ip), vesk::strutils::LogCut(mac), sealed.err.text()));
        return;
    }
    // The field names and the hex coding must match what confirmedImagingKelmRegistration reads on
    // the device, and req_no lets it find the registration this answers.
    const vesk::http::Form form{
        {"secret_key", {vesk::HexEncode(sealed.value)}}, {"req_no", {std::to_string(reqNo)}}, {"approval", {"true"}}};
    if (const std::string why = confirmToDevice(ip, form); !why.empty()) {
        unconfirmed(why);
        return;
    }
    // Runs only after the device has taken the key. The protected form is stored, never the key
    // itself.
    checkErr(common.db
                 .Exec("update imaging_journaling_client set status = ?, name = ?, confirmed_at = ?, secret_key = ? "
                       "where mac = ?",
                       statusConfirmed, name, vesk::xsql::Now(), stored.value, mac)
                 .err);
    param.Success();
}

// The device's end of confirmToDevice. It works on imaging_journaling_server, the device's record
// of where it applied, while the approval works on imaging_journaling_client.
void webDoc::confirmedImagingKelmRegistration(vesk::web::Param& param, webSession&) {
    if (refusedHere(param)) return;
    const int64_t reqNo = param.GetParamInt64("req_no");
    if (reqNo == 0) {
        param.Fail("req_no required");
        return;
    }
    // Only the journaling server the device applied to may answer: a post
    // from any other address finds no registration.
    const std::string sender = remoteHost(param.Request.RemoteAddr);
    std::string privateKey;
    const vesk::Error err =
        common.db
            .QueryRow("select private_key from imaging_journaling_server where req_no = ? and ip = ?", reqNo, sender)
            .Scan(privateKey);
    if (err.Is(vesk::ErrKind::NoRows)) {
        param.Fail("Can't find the requests");
        return;
    }
    checkErr(err);

    // A rejection carries no secret_key, so it is settled before any decryption.
    if (!param.GetParamBool("approval")) {
        checkErr(
            common.db
                .Exec("update imaging_journaling_server set status = ?, confirmed_at = ? where req_no = ? and ip = ?",
                      statusRejected, vesk::xsql::Now(), reqNo, sender)
                .err);
        param.Success();
        return;
    }
    std::string pem = vesk::HexDecode(privateKey);
    wiped pemWiped{pem};
    // Undoes the approval's steps in reverse: hex first, then RSA with the private key belonging
    // to the public key sent at registration.
    auto key = vesk::RSADecrypt(vesk::HexDecode(param.GetParam("secret_key")), pem);
    wiped keyWiped{key.value};
    if (key.err) {
        param.Fail("Can't decrypt the secret key");
        return;
    }
    // Protected anew under this machine's own key-encryption key, so the stored text differs from
    // the journaling server's although the key inside is the same.
    auto stored = protectImagingKey(key.value);
    if (stored.err) {
        param.Fail(fmt::sprintf("Can't protect the secret key. %s", stored.err.text()));
        return;
    }
    checkErr(common.db
                 .Exec("update imaging_journaling_server set status = ?, secret_key = ?, confirmed_at = ? "
                       "where req_no = ? and ip = ?",
                       statusConfirmed, stored.value, vesk::xsql::Now(), reqNo, sender)
                 .err);
    // This answer is what confirmationTaken judges on the journaling server, so success is
    // reported only once the key is stored.
    param.Success();
}

void webDoc::imagingKelmJournalingLogin(vesk::web::Param& param, webSession& ws) {
    if (refusedHere(param)) return;
    const std::string mac = param.GetParam("mac");
    const std::string token = param.GetParam("token");
    if (mac.empty() || token.empty()) {
        param.Fail("mac and token are required");
        return;
    }
    // Optional because the column may be NULL, which a plain string could not tell apart from an
    // empty value.
    std::optional<std::string> stored;
    const vesk::Error err =
        common.db
            .QueryRow("select secret_key from imaging_journaling_client where mac = ? and status = ?", mac,
                      statusConfirmed)
            .Scan(stored);
    // Other database errors are raised here, so in the next test `err` can only mean that no
    // confirmed row exists. A missing row, a NULL key and an empty key then share one answer.
    if (!err.Is(vesk::ErrKind::NoRows)) checkErr(err);
    if (err || !stored || stored->empty()) {
        param.Fail("The client doesn't registered yet");
        return;
    }
    auto key = readImagingKey(*stored);
    wiped keyWiped{key.value};
    if (key.err) {
        // The cause goes to the log only; the device gets the same answer as an unregistered one.
        errlog.Printf("Can't read the secret key of the imaging kelm '%s': %s", vesk::strutils::LogCut(mac),
                      key.err.text());
        param.Fail("The client doesn't registered yet");
        return;
    }
    if (const std::string refusal = imagingTokenRefusal(mac, key.value, token, vesk::Clock::current().now());
        !refusal.empty()) {
        param.Fail(refusal);
        return;
    }
    // Reached only after the key was read and the token admitted, so no earlier return leaves the
    // session marked as logged in.
    ws.imagingDeviceLogin();
    param.Success();
}

void webDoc::imagingJournaling(vesk::web::Param& param, webSession&) {
    if (refusedHere(param)) return;
    if (!param.ReadUploads()) return;
    const std::string userID = param.GetParam("user_id");
    std::string ext = param.GetParam("ext");
    // journalImage appends the extension directly to the unique file name, so the dot must be
    // present: "png" becomes ".png", and an empty value becomes ".".
    if (!ext.starts_with('.')) ext.insert(0, ".");
    // Has to precede journalImage, which builds paths from both values without checking them. A
    // user_id such as "a/b" or "a..b" is refused, while an ext like ".tar.gz" passes.
    if (!journalNameSafe(userID, ext)) {
        param.Fail("The user_id or ext would place the journal file outside its folder");
        return;
    }
    auto content = param.GetParamFile("file");
    if (content.err) {
        param.Fail(fmt::sprintf("Can't get the file. %s", content.err.text()));
        return;
    }
    // Refusals come back as text, but some database failures are raised instead and do not pass
    // through this branch.
    if (const std::string refusal = journalImage(userID, ext, content.value); !refusal.empty()) {
        param.Fail(refusal);
        return;
    }
    param.Success();
}

}  // namespace vorn
