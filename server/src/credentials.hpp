// Secrets the server hands out or checks: TURN credentials in coturn's
// time-limited form, TOTP codes (RFC 6238 through liboath), random tokens and
// their digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rc_net/web_crypto.hpp"

namespace rc_signal {

// coturn's REST credentials: username "expiry:user" (expiry in Unix seconds),
// credential base64(HMAC-SHA1(secret, username)).
struct TurnCredential {
    std::string username;
    std::string credential;
};
TurnCredential turn_credential(std::string_view secret, std::string_view user, std::int64_t expiry_unix_s);

// TOTP: SHA-1, 6 digits, 30 s steps from the Unix epoch.
inline constexpr unsigned totp_step_s = 30;
std::optional<std::string> base32_decode(std::string_view text);
std::string base32_encode(std::string_view bytes);  // without padding
std::string totp_at(std::string_view key, std::int64_t unix_s);
// The time step a code belongs to, within one step of clock skew either way;
// none when the code matches no step of that window.
std::optional<std::uint64_t> totp_step(std::string_view key, std::string_view code, std::int64_t unix_s);

// Random bytes throw when the system's source fails, which the caller of a
// request turns into an error for that request.
using rc_net::web::base64url;
using rc_net::web::base64url_decode;
using rc_net::web::random_bytes;
using rc_net::web::sha256;
// A fresh random id: 32 lower-case hexadecimal digits.
std::string random_id();
// A fresh bearer token: 32 random bytes, base64url without padding.
std::string random_token();
// What the server keeps of a token: its SHA-256, in hexadecimal.
std::string token_digest(std::string_view token);

// Constant-time comparison for secrets.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace rc_signal
