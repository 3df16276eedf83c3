// The account server as the program calls it: one POST of a JSON object of
// strings per request (keys in ascending byte order), through libcurl on the
// blocking pool, each request bounded to 30 s and never redirected; the
// records it answers; and the failure texts the page shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace quorlink_desktop {

// A failed request: the text the page sees, and the status of an answer
// that did come back (none when the server could not be reached).
struct AuthError {
    std::string message;
    std::optional<long> status;

    // The server refused the credential itself (status 401, or its error text
    // names an invalid token), as opposed to being unreachable or failing.
    bool rejects_credential() const;
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

// A request body: string values by key; written in ascending key order.
using AuthBody = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds auth_request_limit{30};

// The answer of a 2xx status as JSON, or the failure text:
// "cannot reach the sign-in server: {}", "bad server response: {}", the
// server's own "error" string, or "HTTP {code} {reason}".
boost::asio::awaitable<AuthResult<nlohmann::json>> auth_post_json(std::string path, AuthBody body,
                                                                   std::chrono::milliseconds limit = auth_request_limit);

// Answer records. A required key that is missing, null or of another JSON
// type makes the whole answer undecodable; unknown keys are ignored.
struct LoginResp {
    std::string sub;
    std::string email;
    bool enrolled = false;
};
struct EnrollResp {
    std::string otpauth_url;
    std::string secret_base32;
};
struct SessionResp {
    std::string session;
    std::string email;
    std::uint64_t expires_in = 0;
    std::optional<std::string> device_id;
};
struct DeviceEnrollResp {
    std::string id;
    std::string device_token;
};
struct DeviceInfo {
    std::string device_id;
    std::string name;
    bool paired = false;  // optional in the answer
};
struct DevicesResp {
    std::vector<DeviceInfo> devices;
};
struct TrustedDevice {
    std::string id;
    std::string name;
};
struct ListResp {
    std::vector<TrustedDevice> devices;
};
// "/auth/trusted-revoke" answers any JSON value.
using AnyJson = nlohmann::json;

template <class T>
std::optional<T> decode_answer(const nlohmann::json& j);

// auth_post_json decoded as T; an answer that does not fit fails with
// "bad server response: error decoding response body".
template <class T>
boost::asio::awaitable<AuthResult<T>> auth_post(std::string path, AuthBody body,
                                                std::chrono::milliseconds limit = auth_request_limit) {
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    auto op = auth_post_json(std::move(path), std::move(body), limit);
    auto got = co_await std::move(op);
    if (!got) co_return std::unexpected(std::move(got.error()));
    auto rec = decode_answer<T>(*got);
    if (!rec) co_return std::unexpected(AuthError{"bad server response: error decoding response body", 200});
    co_return std::move(*rec);
}

// Page records.
nlohmann::ordered_json to_json(const EnrollResp& e);
nlohmann::ordered_json to_json(const DeviceInfo& d);  // a DeviceOut row

}  // namespace quorlink_desktop
