#include "vornserver/codetable/preLogin.h"

#include <algorithm>
#include <array>

namespace vorn {
namespace {

// clang-format off
constexpr std::array preLoginCodes = {
    "C901",  // keep-alive
    "C902",  // client version
    "CHCK",  // echo
    "GMIF",  // organisation drive of a user (the login needs its corporation and folder)
    "GSK1",  // key exchange
    "GWDA",  // the web-protection appliance's mode, folder size and access duration
    "GWDI",  // the size of a mount folder of the web-protection appliance
    "GWDS",  // the USB partitions the web-protection appliance publishes
    "KAAU",  // the appliance's user transactions answer "4:Login first" themselves
    "KABK",  // the appliance's backup, status, restore and reset: the same
    "KABS",
    "KACP",
    "KAGG",  // the appliance's setup, shown before anybody logs in
    "KAGS",  // answers "4:Login first" itself
    "KAMI",  // the drive layout, asked before the login
    "KAR1",
    "KARP",  // the report messages; only an administrator's reading removes them
    "KARS",
    "KARU",
    "KASA",  // the appliance's first set-up, before anybody can log in
    "KAST",  // answers "4:Login first" itself
    "KASU",
    "KAUI",
    "L100",  // login
    "L101",  // collector login
    "MPDI",  // machine drive and UUID (confirmed by the machine pre-login)
    "MPLO",  // machine pre-login
    "MSP1",  // the secure-mode agent's inquiries (it may hold no login)
    "SC01",  // server configuration
    "SIAM",  // the secure-mode agent's instant access (it may hold no login)
};
// clang-format on

}  // namespace

bool serverPreLogin(std::string_view code) {
    return std::any_of(preLoginCodes.begin(), preLoginCodes.end(),
                       [&](std::string_view listed) { return listed == code; });
}

}  // namespace vorn
