#include "id_token.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "credentials.hpp"

namespace rc_signal {

using json = nlohmann::json;
using rc_net::fail;

namespace {

std::shared_ptr<EVP_PKEY> rsa_public_key(std::string_view n_bytes, std::string_view e_bytes) {
    auto bn = [](std::string_view b) {
        return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr);
    };
    BIGNUM* n = bn(n_bytes);
    BIGNUM* e = bn(e_bytes);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* key = nullptr;
    if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    if (!key) return nullptr;
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

struct Parts {
    json header;
    json payload;
    std::string signing_input;
    std::string signature;
};

rc_net::Result<Parts> split(std::string_view jwt) {
    auto d1 = jwt.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : jwt.find('.', d1 + 1);
    if (d2 == std::string_view::npos || jwt.find('.', d2 + 1) != std::string_view::npos) return fail("malformed token");
    auto h = base64url_decode(jwt.substr(0, d1));
    auto p = base64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1));
    auto s = base64url_decode(jwt.substr(d2 + 1));
    if (!h || !p || !s) return fail("malformed token");
    Parts parts{json::parse(*h, nullptr, false), json::parse(*p, nullptr, false), std::string(jwt.substr(0, d2)),
                std::move(*s)};
    if (!parts.header.is_object() || !parts.payload.is_object()) return fail("malformed token");
    return parts;
}

std::optional<std::string> text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A time claim: whole Unix seconds. Absent: none; present but fractional,
// not a number or past the year 9999: refused, never cast.
constexpr std::int64_t latest_time_s = 253402300799;  // 9999-12-31T23:59:59Z

struct TimeClaim {
    bool present = false;
    bool valid = false;
    std::int64_t value = 0;
};

TimeClaim time_claim(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    TimeClaim t{true, false, 0};
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(latest_time_s)) t = {true, true, static_cast<std::int64_t>(v)};
    } else if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0 && v <= latest_time_s) t = {true, true, v};
    }
    return t;
}

}  // namespace

rc_net::Result<KeySet> KeySet::parse(std::string_view jwks) {
    json doc = json::parse(jwks, nullptr, false);
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) return fail("not a key set");
    KeySet set;
    for (const auto& k : doc["keys"]) {
        if (!k.is_object() || text(k, "kty") != "RSA") continue;
        if (auto use = text(k, "use"); use && *use != "sig") continue;
        auto kid = text(k, "kid");
        auto n = text(k, "n");
        auto e = text(k, "e");
        if (!kid || !n || !e) continue;
        auto nb = base64url_decode(*n);
        auto eb = base64url_decode(*e);
        if (!nb || !eb) continue;
        if (auto key = rsa_public_key(*nb, *eb)) set.add(*kid, std::move(key));
    }
    if (set.empty()) return fail("the key set holds no RSA signing key");
    return set;
}

void KeySet::add(std::string kid, std::shared_ptr<EVP_PKEY> key) { keys_[std::move(kid)] = std::move(key); }

EVP_PKEY* KeySet::find(std::string_view kid) const {
    auto it = keys_.find(kid);
    return it == keys_.end() ? nullptr : it->second.get();
}

std::optional<std::string> id_token_kid(std::string_view jwt) {
    auto p = split(jwt);
    if (!p) return std::nullopt;
    return text(p->header, "kid");
}

rc_net::Result<IdClaims> verify_id_token(std::string_view jwt, const KeySet& keys, const IdTokenRules& rules,
                                         std::int64_t now) {
    auto parts = split(jwt);
    if (!parts) return std::unexpected(parts.error());
    if (text(parts->header, "alg") != "RS256") return fail("unsupported algorithm");
    auto kid = text(parts->header, "kid");
    EVP_PKEY* key = kid ? keys.find(*kid) : nullptr;
    if (!key) return fail("unknown signing key");

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(parts->signature.data()),
                                 parts->signature.size(),
                                 reinterpret_cast<const unsigned char*>(parts->signing_input.data()),
                                 parts->signing_input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!good) return fail("bad signature");

    const json& c = parts->payload;
    auto iss = text(c, "iss");
    if (!iss || std::find(rules.issuers.begin(), rules.issuers.end(), *iss) == rules.issuers.end())
        return fail("wrong issuer");
    bool audience_ok = false;
    if (auto it = c.find("aud"); it != c.end()) {
        if (it->is_string()) audience_ok = it->get<std::string>() == rules.audience;
        else if (it->is_array())
            for (const auto& a : *it) audience_ok |= a.is_string() && a.get<std::string>() == rules.audience;
    }
    if (rules.audience.empty() || !audience_ok) return fail("wrong audience");
    auto exp = time_claim(c, "exp");
    auto nbf = time_claim(c, "nbf");
    auto iat = time_claim(c, "iat");
    if (!exp.valid || (nbf.present && !nbf.valid) || (iat.present && !iat.valid)) return fail("bad time claim");
    if (now > exp.value + rules.leeway_s) return fail("expired");
    if (nbf.present && nbf.value > now + rules.leeway_s) return fail("not valid yet");
    if (iat.present && iat.value > now + rules.leeway_s) return fail("issued in the future");
    auto sub = text(c, "sub");
    auto email = text(c, "email");
    if (!sub || sub->empty() || !email || email->empty()) return fail("no subject or e-mail");
    // Google sends true, some providers "true".
    if (auto it = c.find("email_verified"); it != c.end() && *it != json(true) && *it != json("true"))
        return fail("e-mail not verified");
    return IdClaims{*sub, *email, text(c, "name").value_or(""), exp.value};
}

}  // namespace rc_signal
