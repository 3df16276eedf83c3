#include "shell/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace quorlink_desktop::shell::minisign {

using rc_net::fail;

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view b64) {
    std::vector<std::uint8_t> out(b64.size());
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), " \t\r\n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The minisign text itself, or the text that a base64 wrapper holds.
std::string unwrap(std::string_view text) {
    if (text.find(untrusted_prefix) != std::string_view::npos) return std::string(text);
    if (auto raw = from_base64(text)) {
        std::string_view decoded(reinterpret_cast<const char*>(raw->data()), raw->size());
        if (decoded.find(untrusted_prefix) != std::string_view::npos) return std::string(decoded);
    }
    return std::string(text);
}

}  // namespace

rc_net::Result<PublicKey> parse_public_key(std::string_view text) {
    if (sodium_init() < 0) return fail("libsodium cannot start");
    std::string t = unwrap(text);
    std::string_view key_line;
    for (auto l : lines(t)) {
        if (l.empty() || l.starts_with(untrusted_prefix)) continue;
        key_line = l;
        break;
    }
    auto raw = from_base64(key_line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("invalid minisign public key");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

rc_net::Result<std::string> verify(const PublicKey& key, std::string_view sig_text, std::span<const std::uint8_t> data) {
    if (sodium_init() < 0) return fail("libsodium cannot start");
    std::string t = unwrap(sig_text);
    auto ls = lines(t);
    if (ls.size() < 4 || !ls[0].starts_with(untrusted_prefix) || !ls[2].starts_with(trusted_prefix))
        return fail("invalid signature format");
    auto sig = from_base64(ls[1]);
    auto global = from_base64(ls[3]);
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("invalid signature format");
    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
    else return fail("unsupported signature algorithm");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return fail("the signature was made with another key than the configured one");
    const std::uint8_t* signature = sig->data() + 10;

    int ok;
    if (prehashed) {
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
    } else {
        ok = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data());
    }
    if (ok != 0) return fail("signature verification failed");

    // The global signature binds the trusted comment to this signature.
    std::string_view comment = ls[2].substr(trusted_prefix.size());
    std::vector<std::uint8_t> signed_part(signature, signature + 64);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
        return fail("signature verification failed (trusted comment)");
    return std::string(comment);
}

}  // namespace quorlink_desktop::shell::minisign
