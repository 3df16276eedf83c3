// The few cryptographic pieces of the web protocols both sides speak
// (OAuth's PKCE, JWTs, bearer tokens), over OpenSSL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rc_net::web {

// Bytes from the system's CSPRNG; throws std::runtime_error when it fails.
std::string random_bytes(std::size_t n);
std::string sha256(std::string_view bytes);
// RFC 4648 §5, without padding.
std::string base64url(std::string_view bytes);
// Accepts unpadded text only; none for anything else.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace rc_net::web
