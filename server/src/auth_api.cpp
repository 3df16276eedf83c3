#include "auth_api.hpp"

#include <chrono>

#include <fmt/format.h>

#include "rendezvous.hpp"
#include "server_log.hpp"

namespace rc_signal {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The request body: one JSON object of string values.
using Fields = std::map<std::string, std::string>;

std::expected<Fields, HttpAnswer> fields_of(const HttpRequest& req, std::initializer_list<const char*> required) {
    json doc = json::parse(req.body, nullptr, false);
    if (!doc.is_object()) return std::unexpected(HttpAnswer::error(400, "bad request: the body is not a JSON object"));
    Fields f;
    for (auto& [k, v] : doc.items()) {
        if (!v.is_string())
            return std::unexpected(HttpAnswer::error(400, fmt::format("bad request: \"{}\" is not a string", k)));
        f[k] = v.get<std::string>();
    }
    for (const char* k : required)
        if (!f.contains(k)) return std::unexpected(HttpAnswer::error(400, fmt::format("bad request: \"{}\" is missing", k)));
    return f;
}

HttpAnswer invalid_session() { return HttpAnswer::error(401, "invalid session"); }

unsigned totp_status(TotpVerdict::Kind k) {
    if (k == TotpVerdict::Kind::locked || k == TotpVerdict::Kind::capped) return 429;
    if (k == TotpVerdict::Kind::not_set_up) return 409;
    return 401;
}

unsigned enrol_status(Accounts::EnrolRefusal::Kind k) {
    using Kind = Accounts::EnrolRefusal::Kind;
    switch (k) {
    case Kind::invalid_session: return 401;
    case Kind::not_allowed: return 403;
    case Kind::too_many: return 409;
    case Kind::bad_name: return 400;
    }
    return 400;
}

}  // namespace

AuthApi::AuthApi(const SignInOptions& opts, Accounts& accounts, Rendezvous& rendezvous)
    : opts_(opts), accounts_(accounts), rendezvous_(rendezvous) {
    rules_.audience = opts_.client_id;
    if (opts_.stand_in_idp) {
        idp_ = std::make_unique<StandInIdp>();
        keys_ = std::make_unique<KeySource>(idp_->keys());
        rules_.issuers = {std::string(StandInIdp::issuer)};
    } else {
        keys_ = std::make_unique<KeySource>(opts_.keys_url);
        rules_.issuers = opts_.issuers;
    }
}

AuthApi::~AuthApi() = default;

asio::awaitable<HttpAnswer> AuthApi::handle(HttpRequest req) {
    std::string path = req.target.substr(0, req.target.find('?'));
    try {
        if (idp_ && path.starts_with(StandInIdp::path_prefix)) co_return idp_->handle(req);
        if (!path.starts_with("/auth/")) co_return HttpAnswer::error(404, "not found");
        if (req.method != "POST") {
            auto a = HttpAnswer::error(405, "method not allowed");
            a.headers.emplace_back("Allow", "POST");
            co_return a;
        }
        // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
        auto op = route(path, std::move(req));
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        // A failed random source or the like ends this request, not the server.
        log_line(fmt::format("{} failed: {}", path, e.what()));
    }
    co_return HttpAnswer::error(500, "internal error");
}

asio::awaitable<void> AuthApi::saved() {
    auto done = accounts_.written();
    co_await done->wait();
}

asio::awaitable<std::expected<IdClaims, HttpAnswer>> AuthApi::identity(std::string jwt) {
    if (opts_.client_id.empty())
        co_return std::unexpected(HttpAnswer::error(503, "sign-in is not configured on this server"));
    auto kid = id_token_kid(jwt);
    if (!kid) {
        log_line("sign-in refused: malformed token");
        co_return std::unexpected(HttpAnswer::error(401, "invalid Google token"));
    }
    auto op = keys_->keys_for(*kid);
    auto keys = co_await std::move(op);
    if (!keys) {
        log_line(fmt::format("sign-in refused: {}", keys.error().message));
        co_return std::unexpected(HttpAnswer::error(503, "the identity provider cannot be reached"));
    }
    auto claims = verify_id_token(jwt, **keys, rules_, unix_now());
    if (!claims) {
        log_line(fmt::format("sign-in refused: {}", claims.error().message));
        co_return std::unexpected(HttpAnswer::error(401, "invalid Google token"));
    }
    co_return std::move(*claims);
}

asio::awaitable<HttpAnswer> AuthApi::route(std::string path, HttpRequest req) {
    if (path == "/auth/login" || path == "/auth/enroll" || path == "/auth/totp") {
        bool totp = path == "/auth/totp";
        auto f = totp ? fields_of(req, {"code", "id_token"}) : fields_of(req, {"id_token"});
        if (!f) co_return f.error();
        auto op = identity((*f)["id_token"]);
        auto who = co_await std::move(op);
        if (!who) co_return who.error();
        if (path == "/auth/login") {
            auto l = accounts_.login(who->sub, who->email);
            co_return HttpAnswer::json(200, {{"sub", l.sub}, {"email", l.email}, {"enrolled", l.enrolled}});
        }
        accounts_.login(who->sub, who->email);
        if (path == "/auth/enroll") {
            auto e = accounts_.begin_enroll(who->sub, who->email);
            if (!e) co_return HttpAnswer::error(409, e.error().message);
            // The secret the user is about to scan is the one a restart keeps.
            co_await saved();
            co_return HttpAnswer::json(200, {{"otpauth_url", e->otpauth_url}, {"secret_base32", e->secret_base32}});
        }
        auto verdict = accounts_.check_totp(who->sub, (*f)["code"]);
        // The code is spent (or counted as wrong) in the store before the answer.
        co_await saved();
        if (verdict.kind != TotpVerdict::Kind::ok) co_return HttpAnswer::error(totp_status(verdict.kind), verdict.message());
        // Its session, and only it, may trust this machine as a device.
        auto s = accounts_.issue_session(who->sub, std::nullopt, /*may_enroll=*/true);
        co_return HttpAnswer::json(200, {{"session", s.token}, {"email", s.email}, {"expires_in", s.expires_in}});
    }
    if (path == "/auth/device-session") {
        auto f = fields_of(req, {"device_token"});
        if (!f) co_return f.error();
        auto s = accounts_.device_session((*f)["device_token"]);
        using Kind = Accounts::DeviceSession::Kind;
        // A client deletes its device token on a refusal whose text holds
        // "401" (or "invalid Google token"): this one's, and no other's.
        if (s.kind == Kind::unknown) co_return HttpAnswer::error(401, "invalid device token (401)");
        if (s.kind == Kind::too_many) {
            auto a = HttpAnswer::error(
                429, fmt::format("too many sessions asked for with this device token: try again in {} s", s.retry_after_s));
            a.headers.emplace_back("Retry-After", std::to_string(s.retry_after_s));
            co_return a;
        }
        co_return HttpAnswer::json(200, {{"session", s.session.token},
                                         {"email", s.session.email},
                                         {"expires_in", s.session.expires_in},
                                         {"device_id", s.session.device_id}});
    }
    if (path == "/auth/device-enroll" || path == "/auth/devices" || path == "/auth/trusted-list" ||
        path == "/auth/trusted-revoke") {
        auto f = path == "/auth/device-enroll"   ? fields_of(req, {"name", "session"})
                 : path == "/auth/trusted-revoke" ? fields_of(req, {"id", "session"})
                                                  : fields_of(req, {"session"});
        if (!f) co_return f.error();
        auto caller = accounts_.session((*f)["session"]);
        if (!caller) co_return invalid_session();
        if (path == "/auth/device-enroll") {
            auto d = accounts_.enroll_device((*f)["session"], (*f)["name"]);
            if (!d) co_return HttpAnswer::error(enrol_status(d.error().kind), d.error().message);
            // The token works after a restart from the moment the client holds it.
            co_await saved();
            co_return HttpAnswer::json(200, {{"id", d->id}, {"device_token", d->device_token}});
        }
        if (path == "/auth/devices") {
            json list = json::array();
            for (const auto& d : rendezvous_.online(caller->account, caller->device))
                list.push_back({{"device_id", d.device_id}, {"name", d.name}, {"paired", d.paired}});
            co_return HttpAnswer::json(200, {{"devices", list}});
        }
        if (path == "/auth/trusted-list") {
            json list = json::array();
            for (const auto& d : accounts_.trusted(caller->account)) list.push_back({{"id", d.id}, {"name", d.name}});
            co_return HttpAnswer::json(200, {{"devices", list}});
        }
        // The rendezvous hears of it from the accounts: the device's presence and tickets go.
        if (!accounts_.revoke(caller->account, (*f)["id"])) co_return HttpAnswer::error(404, "no such device");
        co_await saved();
        co_return HttpAnswer::json(200, {{"ok", true}});
    }
    co_return HttpAnswer::error(404, "not found");
}

}  // namespace rc_signal
