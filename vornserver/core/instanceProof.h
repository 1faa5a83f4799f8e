#pragma once
// How the command line knows that the server answering on the web port is the
// server of its own configuration, and not another program that took the
// port: the running server keeps a random token in its lock file (readable
// only by its own user) and proves it holds the token by answering a fresh
// challenge with a keyed digest of it. The token itself never travels.

#include <string>
#include <string_view>

namespace vorn {

// The form field of /selfLogin that carries the challenge, and the answer's
// key that carries the proof.
inline constexpr const char* instanceChallengeField = "instance_challenge";
inline constexpr const char* instanceProofKey = "instance_proof";

// The random token of this server's lock file: set by start-up before the web
// service starts, read-only afterwards; empty in a process that serves nothing.
void setInstanceToken(std::string token);
const std::string& instanceToken();

// HMAC-SHA256 of `challenge` under `token`, as 64 lower-case hex digits.
std::string instanceProof(std::string_view token, std::string_view challenge);

}  // namespace vorn
