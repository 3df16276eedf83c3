// ID tokens of the identity provider (OpenID Connect, RS256 JWTs): the
// provider's published key set (JWKS) and the checks a login relies on:
// signature, issuer, audience, expiry and not-before.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rc_net/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace rc_signal {

// RSA public keys by key id. Immutable once parsed; shared between threads.
class KeySet {
public:
    // A JWKS document ({"keys":[{"kty":"RSA","kid":…,"n":…,"e":…},…]});
    // entries of other kinds or uses are skipped.
    static rc_net::Result<KeySet> parse(std::string_view jwks);
    void add(std::string kid, std::shared_ptr<EVP_PKEY> key);
    EVP_PKEY* find(std::string_view kid) const;
    bool empty() const { return keys_.empty(); }

private:
    std::map<std::string, std::shared_ptr<EVP_PKEY>, std::less<>> keys_;
};

struct IdClaims {
    std::string sub;
    std::string email;
    std::string name;
    std::int64_t exp = 0;
};

struct IdTokenRules {
    std::string audience;              // the client id the token must be issued to
    std::vector<std::string> issuers;  // one of these
    std::int64_t leeway_s = 60;        // clock skew allowed on exp, nbf and iat
};

// The key id the token's header names; none for a token that does not parse.
std::optional<std::string> id_token_kid(std::string_view jwt);

// Checks the token; the error names the first check that failed (for the
// server's log; the client is told only that the token is invalid).
rc_net::Result<IdClaims> verify_id_token(std::string_view jwt, const KeySet& keys, const IdTokenRules& rules,
                                         std::int64_t now_unix_s);

}  // namespace rc_signal
