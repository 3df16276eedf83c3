#include "credentials.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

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

}  // namespace

TurnCredential turn_credential(std::string_view secret, std::string_view user, std::int64_t expiry_unix_s) {
    std::string username = fmt::format("{}:{}", expiry_unix_s, user);
    return TurnCredential{username, base64(hmac_sha1(secret, username))};
}

std::optional<std::string> base32_decode(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else if (c == '=') break;
        else return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string totp_at(std::string_view key, std::int64_t unix_s) {
    std::uint64_t counter = static_cast<std::uint64_t>(unix_s / 30);
    std::array<char, 8> msg{};
    for (int i = 7; i >= 0; --i) {
        msg[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xff);
        counter >>= 8;
    }
    std::string h = hmac_sha1(key, std::string_view(msg.data(), msg.size()));
    int off = h[19] & 0x0f;
    std::uint32_t bin = (static_cast<std::uint32_t>(h[off] & 0x7f) << 24) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(h[off + 1])) << 16) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(h[off + 2])) << 8) |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(h[off + 3]));
    return fmt::format("{:06}", bin % 1000000);
}

bool totp_ok(std::string_view key, std::string_view code, std::int64_t unix_s) {
    if (code.size() != 6) return false;
    bool ok = false;
    for (int step = -1; step <= 1; ++step) ok |= same_secret(totp_at(key, unix_s + step * 30), code);
    return ok;
}

std::string random_id() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
    std::string out;
    for (auto x : b) out += fmt::format("{:02x}", x);
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

rc_net::Result<TokenTable> parse_token_table(std::string_view text) {
    TokenTable t;
    std::istringstream in{std::string(text)};
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::istringstream ls(line);
        std::vector<std::string> f;
        for (std::string w; ls >> w;) f.push_back(w);
        if (f.empty() || f[0][0] == '#') continue;
        if (f.size() < 3 || f.size() > 4) return rc_net::fail("token file line {}: expected token, account, device", n);
        TokenEntry e{f[1], f[2], std::nullopt};
        if (f.size() == 4) {
            e.totp_key = base32_decode(f[3]);
            if (!e.totp_key) return rc_net::fail("token file line {}: the TOTP key is not base32", n);
        }
        if (!t.emplace(f[0], std::move(e)).second) return rc_net::fail("token file line {}: repeated token", n);
    }
    return t;
}

rc_net::Result<TokenTable> load_token_file(const std::string& path) {
    std::ifstream f(path);
    if (!f) return rc_net::fail("cannot read the token file {}", path);
    std::stringstream ss;
    ss << f.rdbuf();
    return parse_token_table(ss.str());
}

}  // namespace rc_signal
