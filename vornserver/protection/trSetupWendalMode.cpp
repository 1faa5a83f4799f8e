/*
 * Stores the edition's settings and, on request, makes a new passcode secret whose plain form and
 * QR image go back in the answer while its protected form goes to the store. Changes are collected
 * in a list and written by one helper under the settings lock, which is held from the reload to
 * the end. Running it reopens the setup, so the settling transaction has to follow.
 */
#include "vornserver/protection/trSetupWendalMode.h"

#include <openssl/crypto.h>

#include <string>
#include <utility>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protection/provisioning.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn {

void trSetupWendalMode::setVars() {
    sessionbase::setVars();
    req = {&enableAutoMelting, &autoMeltingDetectCondition, &autoMeltingInterval, &autoMeltingGoal,
           &totpRegistration,  &totpAccountName};
    res.push_back(&totpKey);
    res.push_back(&totpQRCode);
    res.push_back(&totpQRCodeSize);
}

bool trSetupWendalMode::process(session& s) {
    auto& props = *common.props;
    std::lock_guard lock(wendalSettingsSync());
    props.Reload();
    // Setting up again after settling is possible only while the protect switch is exactly "off".
    if (setupSettled(props) && !protectSwitchIsOff(props)) {
        infoL(s, "Requested the setup of the wendal mode but the setup has been settled already");
        return refuse("The setup has been settled already");
    }

    // Written together at every way out from here, so that a refusal further
    // down keeps what came before it.
    std::vector<std::pair<std::string, std::string>> changes;
    // Captures the list by reference, so a call writes what has been collected up to that moment.
    // It relies on the settings lock taken above.
    auto write = [&] {
        props.Change([&](auto& c) {
            for (const auto& [name, value] : changes) c.SetString(name, value);
        });
    };
    // In the native WORM mode the auto-melting values of the request are not stored, and the keys
    // keep their earlier contents.
    if (!common.VornServerInfo.KelmWendal.NativeWORM) {
        changes.emplace_back(wendalKeys::enableAutoMelting, enableAutoMelting.get() ? "true" : "false");
        changes.emplace_back(wendalKeys::autoMeltingDetectCondition, std::to_string(autoMeltingDetectCondition.v));
        changes.emplace_back(wendalKeys::autoMeltingInterval, std::to_string(autoMeltingInterval.v));
        changes.emplace_back(wendalKeys::autoMeltingGoal, std::to_string(autoMeltingGoal.v));
    }
    changes.emplace_back(wendalKeys::settleSetup, "false");

    if (!totpRegistration.get()) {
        totpKey.v.clear();
        totpQRCodeSize.v = 0;
        // An empty value stands for no secret: it replaces an earlier one, and the transactions
        // that need a passcode then refuse.
        changes.emplace_back(wendalKeys::totpKey, "");
    } else {
        if (!common.VornServerInfo.KelmWendal.TOTPEnabled) {
            write();
            infoL(s,
                  "Can't register the TOTP by the policy. You can change the policy by the configuration file on the "
                  "server if you want it");
            return refuse("Register the TOTP blocked by the policy.");
        }
        auto key = newTotpKey(totpIssuer, totpAccountName.v);
        vesk::Result<std::string> stored;
        // Protecting is tried only with a generated key; either failure ends in the same refusal,
        // with the cause in the log alone.
        if (!key.err) stored = protectTotpSecret(key.value.secret);
        if (key.err || stored.err) {
            write();
            errL(s, "Can't generate a TOTP key. %s", key.err ? key.err.text() : stored.err.text());
            return refuse("System error occurred!");
        }
        auto image = qrCodeImage(key.value.uri);
        if (image.err) {
            write();
            errL(s, "Can't generate the image of TOTP Key QR-Code. %s", image.err.text());
            return refuse("System error occurred!");
        }
        auto png = encodePng(image.value);
        if (png.err) {
            write();
            errL(s, "Can't convert from TOTP Key QR-Code to byte array. %s", png.err.text());
            return refuse("System error occurred!");
        }
        // The answer and the list receive the secret only after the key, its protected form and
        // the image all succeeded. A failure above therefore hands out no secret and leaves the
        // previously stored one in place.
        totpKey.v = key.value.secret;
        totpQRCode.v = std::move(png.value);
        totpQRCodeSize.v = static_cast<int32_t>(totpQRCode.v.size());
        changes.emplace_back(wendalKeys::totpKey, stored.value);
        // Wipes the local copy; the answer field holds its own, which the client still needs.
        OPENSSL_cleanse(key.value.secret.data(), key.value.secret.size());
    }
    write();
    infolog.Printf(
        "Setup the wendal mode has done as (enable auto melting:%s), (auto melting detect condition: %d), (auto "
        "melting interval: %d), (auto melting goal: %d), (TOTP registered: %s)",
        enableAutoMelting.get() ? "true" : "false", autoMeltingDetectCondition.v, autoMeltingInterval.v,
        autoMeltingGoal.v, totpRegistration.get() ? "true" : "false");
    return succeed();
}

}  // namespace vorn
