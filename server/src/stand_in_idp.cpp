#include "stand_in_idp.hpp"

#include <chrono>

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "credentials.hpp"
#include "form.hpp"

namespace rc_signal {

namespace urls = boost::urls;
using json = nlohmann::json;

namespace {

constexpr std::int64_t code_lifetime_s = 120;
constexpr std::int64_t id_token_lifetime_s = 3600;
constexpr std::size_t max_grants = 10000;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string bn_bytes(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("stand-in key");
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

HttpAnswer page(unsigned status, std::string_view title, std::string_view body_html) {
    return HttpAnswer{status, "text/html; charset=utf-8",
                      fmt::format("<!doctype html><html><head><meta charset='utf-8'><title>{}</title></head>"
                                  "<body style='font-family:sans-serif;max-width:28em;margin:3em auto'>{}</body></html>",
                                  title, body_html),
                      {}};
}

HttpAnswer redirect(std::string location) {
    HttpAnswer a{302, "text/plain", "", {}};
    a.headers.emplace_back("Location", std::move(location));
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
}

HttpAnswer oauth_error(std::string_view error, std::string_view description) {
    return HttpAnswer::json(400, {{"error", error}, {"error_description", description}});
}

bool loopback_redirect(std::string_view uri) {
    auto u = urls::parse_uri(uri);
    if (!u || u->scheme() != "http" || !u->has_port()) return false;
    auto host = u->host();
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

StandInIdp::StandInIdp() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (!key) throw std::runtime_error("cannot make the stand-in identity provider's key");
    key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    std::string n = bn_bytes(key, OSSL_PKEY_PARAM_RSA_N);
    std::string e = bn_bytes(key, OSSL_PKEY_PARAM_RSA_E);
    kid_ = token_digest(n).substr(0, 16);
    json jwk = {{"kty", "RSA"}, {"use", "sig"}, {"alg", "RS256"}, {"kid", kid_}, {"n", base64url(n)}, {"e", base64url(e)}};
    jwks_ = json{{"keys", json::array({jwk})}}.dump();
    auto parsed = KeySet::parse(jwks_);
    if (!parsed) throw std::runtime_error(parsed.error().message);
    keys_ = std::move(*parsed);
}

StandInIdp::~StandInIdp() = default;

std::string StandInIdp::sign(const json& claims) const {
    json header = {{"alg", "RS256"}, {"kid", kid_}, {"typ", "JWT"}};
    std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::string sig;
    if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1) {
        sig.resize(len);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
            sig.clear();
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (sig.empty()) throw std::runtime_error("cannot sign");
    return input + "." + base64url(sig);
}

HttpAnswer StandInIdp::handle(const HttpRequest& req) {
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/idp/certs" && req.method == "GET") return HttpAnswer{200, "application/json", jwks_, {}};
    if (path == "/idp/authorize" && (req.method == "GET" || req.method == "POST")) return authorize(req);
    if (path == "/idp/token" && req.method == "POST") return token(req);
    return HttpAnswer::error(404, "not found");
}

// GET shows the page; its form posts back to the same address, with the
// person's e-mail address and choice in the body.
HttpAnswer StandInIdp::authorize(const HttpRequest& req) {
    std::string_view target = req.target;
    auto q = target.find('?');
    auto params = form_fields(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    if (!params) return page(400, "Bad request", "<p>The sign-in address is malformed.</p>");
    auto get = [&](const char* k) { return params->contains(k) ? params->at(k) : std::string(); };
    std::string redirect_uri = get("redirect_uri");
    if (get("response_type") != "code" || get("client_id").empty() || !loopback_redirect(redirect_uri) ||
        get("code_challenge_method") != "S256" || get("code_challenge").size() != 43)
        return page(400, "Bad request",
                    "<p>This sign-in request is not valid: it needs response_type=code, a client_id, a loopback "
                    "redirect_uri and an S256 code_challenge.</p>");

    if (req.method == "GET") {
        return page(200, "Sign in",
                    fmt::format("<h1>Sign in</h1><p>Stand-in identity provider of rc-signal, for tests and local "
                                "runs.</p><form method='post'>"
                                "<p><label>E-mail <input name='email' type='email' required value='{}'></label></p>"
                                "<p><label>Name <input name='name' value=''></label></p>"
                                "<p><button name='decision' value='allow'>Continue</button> "
                                "<button name='decision' value='deny' formnovalidate>Cancel</button></p></form>",
                                html_escape(get("login_hint"))));
    }

    auto form = form_fields(req.body);
    if (!form) return page(400, "Bad request", "<p>The form is malformed.</p>");
    auto field = [&](const char* k) { return form->contains(k) ? form->at(k) : std::string(); };
    urls::url back(redirect_uri);
    if (field("decision") != "allow") {
        back.params().append({"error", "access_denied"});
        back.params().append({"state", get("state")});
        return redirect(std::string(back.buffer()));
    }
    std::string email = field("email");
    if (email.size() < 3 || email.size() > 254 || email.find('@') == std::string::npos)
        return page(400, "Bad request", "<p>That is not an e-mail address.</p>");

    std::string code = random_token();
    auto now = unix_now();
    {
        std::lock_guard lock(mu_);
        std::erase_if(grants_, [&](const auto& kv) { return kv.second.expires < now; });
        if (grants_.size() >= max_grants) return page(503, "Busy", "<p>Too many sign-ins at once.</p>");
        grants_[code] = Grant{get("client_id"), redirect_uri, get("code_challenge"), email, field("name"),
                              now + code_lifetime_s};
    }
    back.params().append({"code", code});
    back.params().append({"state", get("state")});
    return redirect(std::string(back.buffer()));
}

HttpAnswer StandInIdp::token(const HttpRequest& req) {
    auto form = form_fields(req.body);
    if (!form) return oauth_error("invalid_request", "the form is malformed");
    auto field = [&](const char* k) { return form->contains(k) ? form->at(k) : std::string(); };
    if (field("grant_type") != "authorization_code")
        return HttpAnswer::json(400, {{"error", "unsupported_grant_type"}});
    Grant g;
    {
        std::lock_guard lock(mu_);
        auto it = grants_.find(field("code"));
        if (it == grants_.end() || it->second.expires < unix_now())
            return oauth_error("invalid_grant", "the code is unknown, used or expired");
        // A code is good for one exchange, whatever its outcome.
        g = std::move(it->second);
        grants_.erase(it);
    }
    if (field("client_id") != g.client_id) return oauth_error("invalid_client", "another client asked for this code");
    if (field("redirect_uri") != g.redirect_uri) return oauth_error("invalid_grant", "redirect_uri mismatch");
    if (!same_secret(base64url(sha256(field("code_verifier"))), g.challenge))
        return oauth_error("invalid_grant", "the code verifier does not match the challenge");

    auto now = unix_now();
    json claims = {{"iss", issuer},
                   {"azp", g.client_id},
                   {"aud", g.client_id},
                   {"sub", "stand-in-" + token_digest(g.email).substr(0, 20)},
                   {"email", g.email},
                   {"email_verified", true},
                   {"iat", now},
                   {"exp", now + id_token_lifetime_s}};
    if (!g.name.empty()) claims["name"] = g.name;
    return HttpAnswer::json(200, {{"access_token", random_token()},
                                  {"expires_in", id_token_lifetime_s - 1},
                                  {"id_token", sign(claims)},
                                  {"scope", "openid email profile"},
                                  {"token_type", "Bearer"}});
}

}  // namespace rc_signal
