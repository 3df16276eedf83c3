// The account commands of the page: status, browser sign-in, 2FA enrolment
// and check (with this machine's enrolment as a trusted device), the list of
// the account's other devices, and sign-out.
#include <fmt/format.h>
#include <rc_net/blocking.hpp>

#include "account/account.hpp"
#include "account/auth_client.hpp"
#include "account/device_creds.hpp"
#include "account/google_auth.hpp"
#include "account/presence.hpp"
#include "config.hpp"
#include "filelog.hpp"
#include "prefs.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;
using rc_net::fail;

namespace {

constexpr const char* needs_session = "sign in and complete 2FA first";

// Takes a trusted device's trust away; the server's refusal is its own affair.
asio::awaitable<void> revoke_trust(std::string device_id, std::string session) {
    auto op = auth_post<AnyJson>("/auth/trusted-revoke", {{"id", std::move(device_id)}, {"session", std::move(session)}});
    auto ignored = co_await std::move(op);
    (void)ignored;
}

asio::awaitable<void> clear_creds() {
    auto clear = [] {
        device_creds::clear();
        return true;
    };
    co_await rc_net::run_blocking(std::move(clear));
}

}  // namespace

ojson status_with_presence(App& app) {
    ojson j;
    app.auth.with([&](AuthStore& a) {
        j["signed_in"] = a.session.has_value() || a.id_token.has_value();
        j["email"] = a.email;
        j["enrolled"] = a.enrolled;
        j["has_session"] = a.session.has_value();
    });
    j["advertising"] = app.presence_tx.get() != nullptr;
    return j;
}

asio::awaitable<rc_net::Result<ojson>> auth_sign_in(AppHandle h) {
    auto& app = *h.state;
    // Without a client id the provider's page could only show an error while we wait for it.
    if (google_client_id().empty())
        co_return fail("Google sign-in failed: this build has no sign-in client id (set RC_GOOGLE_CLIENT_ID)");
    auto flow = google_auth::run_loopback_flow(google_client_id(), google_client_secret(),
                                               google_auth::settings_from_environment());
    auto id_token = co_await std::move(flow);
    if (!id_token) co_return fail("Google sign-in failed: {}", id_token.error().message);
    auto op = auth_post<LoginResp>("/auth/login", {{"id_token", *id_token}});
    auto login = co_await std::move(op);
    if (!login) co_return fail(std::move(login.error().message));
    app.auth.with([&](AuthStore& a) {
        a.id_token = *id_token;
        a.email = login->email;
        a.enrolled = login->enrolled;
        // A new sign-in passes the second factor again.
        a.session.reset();
    });
    co_return status_with_presence(app);
}

asio::awaitable<rc_net::Result<ojson>> auth_begin_enroll(AppHandle h) {
    auto id_token = h.state->auth.with([](AuthStore& a) { return a.id_token; });
    if (!id_token) co_return fail("not signed in");
    auto op = auth_post<EnrollResp>("/auth/enroll", {{"id_token", *id_token}});
    auto e = co_await std::move(op);
    if (!e) co_return fail(std::move(e.error().message));
    co_return to_json(*e);
}

asio::awaitable<EnrolOutcome> enroll_this_device(std::string session) {
    auto op = auth_post<DeviceEnrollResp>("/auth/device-enroll", {{"name", device_name()}, {"session", session}});
    auto d = co_await std::move(op);
    if (!d) co_return EnrolFailed{std::move(d.error().message)};
    auto token = d->device_token;
    auto job = [token] { return device_creds::store(token); };
    bool kept = co_await rc_net::run_blocking(std::move(job));
    if (kept) co_return EnrolStored{d->id, std::move(token)};
    co_return EnrolNotStored{d->id};
}

asio::awaitable<rc_net::Result<ojson>> auth_submit_totp(AppHandle h, std::string code) {
    auto& app = *h.state;
    auto [id_token, mark] = app.auth.with([](AuthStore& a) { return std::pair{a.id_token, sign_out_mark(a)}; });
    if (!id_token) co_return fail("not signed in");
    auto op = auth_post<SessionResp>("/auth/totp", {{"code", std::string(trim_unicode(code))}, {"id_token", *id_token}});
    auto s = co_await std::move(op);
    if (!s) co_return fail(std::move(s.error().message));
    // A sign-out while the code was out ended the sign-in it was for.
    bool current = write_unless_signed_out(app, mark, [&](AuthStore& a) {
        a.email = s->email;
        a.enrolled = true;
        a.session = s->session;
    });
    if (!current) co_return status_with_presence(app);

    auto enrol = enroll_this_device(s->session);
    auto outcome = co_await std::move(enrol);
    if (auto* failed = std::get_if<EnrolFailed>(&outcome)) {
        filelog::write_both(
            fmt::format("[auth] device enrol failed ({}) — sign-in won't survive a restart", failed->error));
    } else {
        bool stored = std::holds_alternative<EnrolStored>(outcome);
        std::string id = stored ? std::get<EnrolStored>(outcome).device_id : std::get<EnrolNotStored>(outcome).device_id;
        // Sign-out revokes exactly this machine by this id.
        std::optional<std::string> previous;
        bool kept = write_unless_signed_out(app, mark, [&](AuthStore& a) { previous = std::exchange(a.device_id, id); });
        if (!kept) {
            // Signed out meanwhile: the new trust and its token go as the old ones did.
            // Only this enrolment's token: one stored since is a later sign-in's.
            if (stored) {
                auto clear = [token = std::get<EnrolStored>(outcome).device_token] {
                    return device_creds::clear_if_holding(token);
                };
                co_await rc_net::run_blocking(std::move(clear));
            }
            auto revoke = revoke_trust(id, s->session);
            co_await std::move(revoke);
            co_return status_with_presence(app);
        }
        if (stored) {
            filelog::write_both("[auth] device enrolled — this device stays signed in");
        } else {
            filelog::write_both("[auth] device token issued but NOT persisted (no keyring, no writable config dir) — "
                                "sign-in won't survive a restart");
        }
        // The new enrolment replaces this machine's earlier one, whose token
        // is gone; left trusted, it would pile up with every code check.
        if (previous && *previous != id) {
            auto revoke = revoke_trust(*previous, s->session);
            co_await std::move(revoke);
        }
    }

    if (prefs::load().auto_available) {
        auto start = presence_start(h);
        auto started = co_await std::move(start);
        if (started) filelog::write_both("[auth] auto-available: now advertising for control");
        else filelog::write_both(fmt::format("[auth] auto-available failed: {}", started.error().message));
    }
    co_return status_with_presence(app);
}

asio::awaitable<rc_net::Result<ojson>> list_my_devices(AppHandle h) {
    auto& app = *h.state;
    auto session = app.auth.with([](AuthStore& a) { return a.session; });
    if (!session) co_return fail(needs_session);
    auto own = app.auth.with([](AuthStore& a) { return a.device_id; });
    auto op = auth_post<DevicesResp>("/auth/devices", {{"session", *session}});
    auto got = co_await std::move(op);
    if (!got) co_return fail(std::move(got.error().message));
    auto rows = ojson::array();
    for (const auto& d : got->devices)
        if (!own || d.device_id != *own) rows.push_back(to_json(d));
    co_return rows;
}

asio::awaitable<void> auth_sign_out(AppHandle h) {
    auto& app = *h.state;
    // From here on, what a request still out brings back is not kept.
    app.auth.with([](AuthStore& a) {
        ++a.sign_outs;
        ++a.signing_out;
    });
    auto stop = presence_stop(app);
    co_await std::move(stop);
    app.device_ticket.take();
    auto [session, device_id] = app.auth.with([](AuthStore& a) { return std::pair{a.session, a.device_id}; });
    auto load = [] { return device_creds::load().has_value(); };
    bool holds_token = co_await rc_net::run_blocking(std::move(load));
    // Only this machine's own trust is revoked, by the id its enrolment (or
    // restore) gave; any failure is the server's to forget.
    if (session && holds_token && device_id) {
        auto revoke = revoke_trust(*device_id, *session);
        co_await std::move(revoke);
    }
    auto clear = clear_creds();
    co_await std::move(clear);
    app.auth.with([](AuthStore& a) {
        AuthStore fresh;
        fresh.sign_outs = a.sign_outs;
        fresh.signing_out = a.signing_out - 1;
        a = std::move(fresh);
    });
}

CommandList account_commands() {
    // Each task lambda captures nothing: it lives in the dispatcher's table,
    // and its coroutine takes what it needs by value.
    return {
        {"auth_status",
         {[](const AppHandle& h, const shell::Invocation& inv) { inv.reply->resolve(status_with_presence(*h.state)); },
          {}}},
        {"auth_sign_in",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto op = auth_sign_in(h);
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"auth_begin_enroll",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto op = auth_begin_enroll(h);
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"auth_submit_totp",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto code = arg_or_reject<std::string>(inv, "code");
              if (!code) co_return;
              auto op = auth_submit_totp(h, std::move(*code));
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"list_my_devices",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto op = list_my_devices(h);
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"auth_sign_out",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto op = auth_sign_out(h);
              co_await std::move(op);
              inv.reply->resolve(nullptr);
          }}},
    };
}

}  // namespace quorlink_desktop
