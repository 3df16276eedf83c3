// A stand-in for the identity provider, for tests and local runs: an
// authorization page that signs in whoever gives an e-mail address and
// redirects to the program's loopback address with a code, a token endpoint
// that checks the code and its PKCE verifier and answers an RS256 ID token
// signed with a key made at start, and the key set to check it with.
//
// Served under /idp/ when rc-signal runs with --stand-in-idp; its tokens are
// then the only ones the account half trusts. Thread safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http_answer.hpp"
#include "id_token.hpp"

namespace rc_signal {

class StandInIdp {
public:
    static constexpr std::string_view issuer = "rc-signal-stand-in";
    static constexpr std::string_view path_prefix = "/idp/";

    StandInIdp();
    ~StandInIdp();
    StandInIdp(const StandInIdp&) = delete;
    StandInIdp& operator=(const StandInIdp&) = delete;

    const KeySet& keys() const { return keys_; }
    // A JWT over these claims, signed with the stand-in's key.
    std::string sign(const nlohmann::json& claims) const;

    // /idp/authorize (GET: the page; POST: its form), /idp/token, /idp/certs.
    HttpAnswer handle(const HttpRequest& req);

private:
    struct Grant {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string email;
        std::string name;
        std::int64_t expires = 0;
    };
    HttpAnswer authorize(const HttpRequest& req);
    HttpAnswer token(const HttpRequest& req);

    std::shared_ptr<void> key_;  // EVP_PKEY, private
    std::string kid_;
    KeySet keys_;
    std::string jwks_;
    std::mutex mu_;
    std::map<std::string, Grant> grants_;  // by code
};

}  // namespace rc_signal
