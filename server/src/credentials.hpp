// Secrets the server hands out or checks: TURN credentials in coturn's
// time-limited form, TOTP codes, random ids, and the token table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rc_net/error.hpp"

namespace rc_signal {

// coturn's REST credentials: username "expiry:user" (expiry in Unix seconds),
// credential base64(HMAC-SHA1(secret, username)).
struct TurnCredential {
    std::string username;
    std::string credential;
};
TurnCredential turn_credential(std::string_view secret, std::string_view user, std::int64_t expiry_unix_s);

// RFC 6238 TOTP (SHA-1, 6 digits, 30 s steps), accepting one step of clock
// skew either way.
std::optional<std::string> base32_decode(std::string_view text);
std::string totp_at(std::string_view key, std::int64_t unix_s);
bool totp_ok(std::string_view key, std::string_view code, std::int64_t unix_s);

// A fresh random id: 32 lower-case hexadecimal digits from the system's CSPRNG.
std::string random_id();

// Constant-time comparison for secrets.
bool same_secret(std::string_view a, std::string_view b);

// One row of the token table: which account and device a session token stands
// for, and the account's TOTP key (raw bytes) when it has one.
struct TokenEntry {
    std::string account;
    std::string device;
    std::optional<std::string> totp_key;
};
using TokenTable = std::unordered_map<std::string, TokenEntry>;

// The token file: one row per line, "token account device [totp-base32]",
// fields separated by blanks; empty lines and lines starting with '#' skipped.
rc_net::Result<TokenTable> load_token_file(const std::string& path);
rc_net::Result<TokenTable> parse_token_table(std::string_view text);

}  // namespace rc_signal
