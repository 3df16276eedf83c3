// The account side of the core: the sign-in status the page sees, the
// account commands, device enrolment, and the start-up task that restores
// and renews the session from the stored device token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>

#include "app.hpp"
#include "command_table.hpp"

namespace quorlink_desktop {

// {"signed_in","email","enrolled","has_session","advertising"}, from
// App.auth and App.presence_tx, each lock taken alone.
nlohmann::ordered_json status_with_presence(App& app);

CommandList account_commands();

// A sign-out voids what a request made before or during it brings back. The
// mark is read under the same lock as the credential the request carries;
// none while a sign-out runs.
using SignOutMark = std::optional<std::uint64_t>;
inline SignOutMark sign_out_mark(const AuthStore& a) {
    if (a.signing_out) return std::nullopt;
    return a.sign_outs;
}
// Runs write on the sign-in state under its lock, unless a sign-out began
// since the mark was read; whether it ran.
template <class F>
bool write_unless_signed_out(App& app, SignOutMark mark, F&& write) {
    return app.auth.with([&](AuthStore& a) {
        if (!mark || sign_out_mark(a) != mark) return false;
        std::forward<F>(write)(a);
        return true;
    });
}

// The command bodies, for the harness and the tests.
boost::asio::awaitable<rc_net::Result<nlohmann::ordered_json>> auth_sign_in(AppHandle h);
boost::asio::awaitable<rc_net::Result<nlohmann::ordered_json>> auth_begin_enroll(AppHandle h);
boost::asio::awaitable<rc_net::Result<nlohmann::ordered_json>> auth_submit_totp(AppHandle h, std::string code);
boost::asio::awaitable<rc_net::Result<nlohmann::ordered_json>> list_my_devices(AppHandle h);
boost::asio::awaitable<void> auth_sign_out(AppHandle h);

// Trusts this machine under its device name with the fresh session token and
// keeps the device token.
struct EnrolStored {
    std::string device_id;
    std::string device_token;
};
struct EnrolNotStored {
    std::string device_id;
};
struct EnrolFailed {
    std::string error;
};
using EnrolOutcome = std::variant<EnrolStored, EnrolNotStored, EnrolFailed>;
boost::asio::awaitable<EnrolOutcome> enroll_this_device(std::string session);

// The start-up auth task: restore from the device token (retrying an
// unreachable server after 2, 4 … 60 s, deleting a token the server rejects),
// automatic availability, then renewal every 2,700 s for ever. It ends at
// once in a harness run (RC_AUTOHOST or RC_AUTOVIEW set).
struct AuthTaskTimings {
    std::chrono::seconds first_retry{2};
    std::chrono::seconds max_retry{60};
    std::chrono::milliseconds renew_every{std::chrono::seconds(2700)};
};
boost::asio::awaitable<void> auth_task(AppHandle h, AuthTaskTimings t = {});

}  // namespace quorlink_desktop
