#include "account/auth_client.hpp"

#include <rc_net/blocking.hpp>
#include <rc_net/http_client.hpp>

#include "config.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

bool AuthError::rejects_credential() const {
    if (!status) return false;
    if (*status == 401) return true;
    return *status >= 400 && *status < 500 &&
           (message.find("invalid Google token") != std::string::npos ||
            message.find("invalid device token") != std::string::npos);
}

namespace {

AuthResult<json> interpret(const std::expected<rc_net::http::Response, rc_net::http::Failure>& got) {
    using Kind = rc_net::http::Failure::Kind;
    if (!got) {
        const auto& f = got.error();
        if (f.kind == Kind::no_answer)
            return std::unexpected(AuthError{"cannot reach the sign-in server: " + f.description, std::nullopt});
        if (f.status >= 200 && f.status < 300)
            return std::unexpected(AuthError{"bad server response: " + f.description, f.status});
        return std::unexpected(AuthError{"HTTP " + rc_net::http::status_text(f.status), f.status});
    }
    long status = got->status;
    json body = json::parse(got->body, nullptr, false);
    if (status >= 200 && status < 300) {
        if (body.is_discarded())
            return std::unexpected(AuthError{"bad server response: error decoding response body", status});
        return body;
    }
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end() && it->is_string()) return std::unexpected(AuthError{it->get<std::string>(), status});
    }
    return std::unexpected(AuthError{"HTTP " + rc_net::http::status_text(status), status});
}

// Field readers: a required key that is missing, null or of another type fails the record.
bool text(const json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool flag(const json& j, const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

template <class Row>
bool rows(const json& j, std::vector<Row>& out) {
    auto it = j.find("devices");
    if (it == j.end() || !it->is_array()) return false;
    for (const auto& e : *it) {
        auto r = decode_answer<Row>(e);
        if (!r) return false;
        out.push_back(std::move(*r));
    }
    return true;
}

}  // namespace

asio::awaitable<AuthResult<json>> auth_post_json(std::string path, AuthBody body, std::chrono::milliseconds limit) {
    rc_net::http::Request req;
    req.url = auth_base_url() + path;
    // std::map keeps its keys in ascending byte order, and so does the text.
    req.body = json(body).dump(-1, ' ', false, json::error_handler_t::replace);
    req.content_type = "application/json";
    req.timeout = limit;
    auto job = [req = std::move(req)] { return rc_net::http::perform(req); };
    auto got = co_await rc_net::run_blocking(std::move(job));
    co_return interpret(got);
}

template <>
std::optional<LoginResp> decode_answer<LoginResp>(const json& j) {
    LoginResp r;
    if (!j.is_object() || !text(j, "sub", r.sub) || !text(j, "email", r.email) || !flag(j, "enrolled", r.enrolled))
        return std::nullopt;
    return r;
}

template <>
std::optional<EnrollResp> decode_answer<EnrollResp>(const json& j) {
    EnrollResp r;
    if (!j.is_object() || !text(j, "otpauth_url", r.otpauth_url) || !text(j, "secret_base32", r.secret_base32))
        return std::nullopt;
    return r;
}

template <>
std::optional<SessionResp> decode_answer<SessionResp>(const json& j) {
    SessionResp r;
    if (!j.is_object() || !text(j, "session", r.session) || !text(j, "email", r.email)) return std::nullopt;
    auto exp = j.find("expires_in");
    if (exp == j.end() || !exp->is_number_unsigned()) return std::nullopt;
    r.expires_in = exp->get<std::uint64_t>();
    if (auto d = j.find("device_id"); d != j.end() && !d->is_null()) {
        if (!d->is_string()) return std::nullopt;
        r.device_id = d->get<std::string>();
    }
    return r;
}

template <>
std::optional<DeviceEnrollResp> decode_answer<DeviceEnrollResp>(const json& j) {
    DeviceEnrollResp r;
    if (!j.is_object() || !text(j, "id", r.id) || !text(j, "device_token", r.device_token)) return std::nullopt;
    return r;
}

template <>
std::optional<DeviceInfo> decode_answer<DeviceInfo>(const json& j) {
    DeviceInfo r;
    if (!j.is_object() || !text(j, "device_id", r.device_id) || !text(j, "name", r.name)) return std::nullopt;
    if (j.contains("paired") && !flag(j, "paired", r.paired)) return std::nullopt;
    return r;
}

template <>
std::optional<DevicesResp> decode_answer<DevicesResp>(const json& j) {
    DevicesResp r;
    if (!j.is_object() || !rows(j, r.devices)) return std::nullopt;
    return r;
}

template <>
std::optional<TrustedDevice> decode_answer<TrustedDevice>(const json& j) {
    TrustedDevice r;
    if (!j.is_object() || !text(j, "id", r.id) || !text(j, "name", r.name)) return std::nullopt;
    return r;
}

template <>
std::optional<ListResp> decode_answer<ListResp>(const json& j) {
    ListResp r;
    if (!j.is_object() || !rows(j, r.devices)) return std::nullopt;
    return r;
}

template <>
std::optional<AnyJson> decode_answer<AnyJson>(const json& j) {
    return j;
}

ojson to_json(const EnrollResp& e) {
    ojson j;
    j["otpauth_url"] = e.otpauth_url;
    j["secret_base32"] = e.secret_base32;
    return j;
}

ojson to_json(const DeviceInfo& d) {
    ojson j;
    j["device_id"] = d.device_id;
    j["name"] = d.name;
    j["paired"] = d.paired;
    return j;
}

}  // namespace quorlink_desktop
