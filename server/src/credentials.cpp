#include "credentials.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <liboath/oath.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

namespace rc_signal {

namespace {

std::string hmac_sha1(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void oath_once() {
    static std::once_flag once;
    std::call_once(once, [] { oath_init(); });
}

// liboath's comparison of a candidate code with the one given, in constant time.
int same_code(void* given, const char* candidate) {
    return same_secret(*static_cast<const std::string*>(given), candidate) ? 0 : 1;
}

}  // namespace

TurnCredential turn_credential(std::string_view secret, std::string_view user, std::int64_t expiry_unix_s) {
    std::string username = fmt::format("{}:{}", expiry_unix_s, user);
    return TurnCredential{username, base64(hmac_sha1(secret, username))};
}

std::optional<std::string> base32_decode(std::string_view text) {
    oath_once();
    char* out = nullptr;
    size_t len = 0;
    if (oath_base32_decode(text.data(), text.size(), &out, &len) != OATH_OK || len == 0) {
        std::free(out);
        return std::nullopt;
    }
    std::string bytes(out, len);
    OPENSSL_cleanse(out, len);
    std::free(out);
    return bytes;
}

std::string base32_encode(std::string_view bytes) {
    oath_once();
    char* out = nullptr;
    size_t len = 0;
    if (oath_base32_encode(bytes.data(), bytes.size(), &out, &len) != OATH_OK) throw std::runtime_error("base32");
    std::string text(out, len);
    std::free(out);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string totp_at(std::string_view key, std::int64_t unix_s) {
    oath_once();
    char otp[7] = "";
    oath_totp_generate(key.data(), key.size(), static_cast<time_t>(unix_s), totp_step_s, 0, 6, otp);
    return otp;
}

std::optional<std::uint64_t> totp_step(std::string_view key, std::string_view code, std::int64_t unix_s) {
    if (code.size() != 6) return std::nullopt;
    oath_once();
    std::string c(code);
    int pos = 0;
    std::uint64_t counter = 0;
    int rc = oath_totp_validate3_callback(key.data(), key.size(), static_cast<time_t>(unix_s), totp_step_s, 0, 6, 1,
                                          &pos, &counter, same_code, &c);
    if (rc < 0) return std::nullopt;
    return counter;
}

std::string random_id() {
    std::string out;
    for (unsigned char x : random_bytes(16)) out += fmt::format("{:02x}", x);
    return out;
}

std::string random_token() { return base64url(random_bytes(32)); }

std::string token_digest(std::string_view token) {
    std::string out;
    for (unsigned char x : sha256(token)) out += fmt::format("{:02x}", x);
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace rc_signal
