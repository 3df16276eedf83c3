// minisign Ed25519 signatures: the public key and signature formats of the
// minisign tool, verified with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <rc_net/error.hpp>

namespace quorlink_desktop::shell::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id;
    std::array<std::uint8_t, 32> key;
};

// Accepts the public-key file's text, its key line alone, or the base64 of
// the file's text (the form of the build setting).
rc_net::Result<PublicKey> parse_public_key(std::string_view text);

// sig_text: the signature file's text or the base64 of it. Checks the key id,
// the signature over the data (plain or BLAKE2b-prehashed) and the global
// signature over the trusted comment; gives that comment, now trusted.
rc_net::Result<std::string> verify(const PublicKey& key, std::string_view sig_text, std::span<const std::uint8_t> data);

}  // namespace quorlink_desktop::shell::minisign
