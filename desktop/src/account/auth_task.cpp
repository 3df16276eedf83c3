// The start-up auth task: restore the session from the device token, make
// the host available when the user chose so, renew the session for ever.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <rc_net/blocking.hpp>

#include "account/account.hpp"
#include "account/auth_client.hpp"
#include "account/device_creds.hpp"
#include "account/presence.hpp"
#include "config.hpp"
#include "filelog.hpp"
#include "prefs.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> load_token() {
    auto job = [] { return device_creds::load(); };
    co_return co_await rc_net::run_blocking(std::move(job));
}

void emit_restored(const AppHandle& h) {
    if (h.shell) h.shell->emit("auth-restored", status_with_presence(*h.state));
}

bool advertising(App& app) { return app.presence_tx.get() != nullptr; }

// Presence when the user chose to be available; the page hears of it.
asio::awaitable<void> advertise(AppHandle h, std::string done_line, std::string failed_prefix) {
    auto start = presence_start(h);
    auto started = co_await std::move(start);
    if (started) {
        filelog::write_both(done_line);
        emit_restored(h);
    } else {
        filelog::write_both(fmt::format("{}{}", failed_prefix, started.error().message));
    }
}

}  // namespace

asio::awaitable<void> auth_task(AppHandle h, AuthTaskTimings t) {
    auto& app = *h.state;
    if (env_text("RC_AUTOHOST") || env_text("RC_AUTOVIEW")) {
        filelog::write_both("[harness] harness role: skipping session restore + presence");
        co_return;
    }

    // Restore: until it worked, there is no token, or the server rejected it.
    for (auto delay = t.first_retry;;) {
        auto mark = app.auth.with([](AuthStore& a) { return sign_out_mark(a); });
        auto load = load_token();
        auto token = co_await std::move(load);
        if (!token) break;
        auto op = auth_post<SessionResp>("/auth/device-session", {{"device_token", *token}});
        auto s = co_await std::move(op);
        if (s) {
            bool kept = write_unless_signed_out(app, mark, [&](AuthStore& a) {
                a.email = s->email;
                a.enrolled = true;
                a.session = s->session;
                if (s->device_id) a.device_id = s->device_id;
            });
            // Signed out while the token was out: the answer went with it.
            if (!kept) break;
            filelog::write_both(fmt::format("[auth] session restored from device token ({})", s->email));
            emit_restored(h);
            break;
        }
        // Only the server's refusal of the token itself deletes it; an
        // unreachable or failing server is asked again later.
        if (s.error().rejects_credential()) {
            filelog::write_both("[auth] device token rejected — revoked or server reset; clearing it");
            auto clear = [refused = *token] { return device_creds::clear_if_holding(refused); };
            co_await rc_net::run_blocking(std::move(clear));
            break;
        }
        filelog::write_both(fmt::format("[auth] session restore deferred (retry in {}s): {}", delay.count(),
                                        s.error().message));
        auto wait = pause(delay);
        co_await std::move(wait);
        delay = std::min(delay * 2, t.max_retry);
    }

    bool have_session = app.auth.with([](AuthStore& a) { return a.session.has_value(); });
    if (have_session && prefs::load().auto_available) {
        auto op = advertise(h, "[auth] auto-available: now advertising for control", "[auth] auto-available failed: ");
        co_await std::move(op);
    }

    for (;;) {
        auto wait = pause(t.renew_every);
        co_await std::move(wait);
        auto mark = app.auth.with([](AuthStore& a) { return sign_out_mark(a); });
        auto load = load_token();
        auto token = co_await std::move(load);
        if (!token) continue;
        auto op = auth_post<SessionResp>("/auth/device-session", {{"device_token", *token}});
        auto s = co_await std::move(op);
        if (!s) {
            filelog::write_both(fmt::format("[auth] session renew failed: {}", s.error().message));
            continue;
        }
        bool kept = write_unless_signed_out(app, mark, [&](AuthStore& a) {
            a.email = s->email;
            a.session = s->session;
            if (s->device_id) a.device_id = s->device_id;
        });
        if (!kept) continue;
        filelog::write_both("[auth] session renewed");
        if (!advertising(app) && prefs::load().auto_available) {
            auto op = advertise(h, "[auth] auto-available: re-advertising after renew",
                                "[auth] auto-available re-advertise failed: ");
            co_await std::move(op);
        }
    }
}

}  // namespace quorlink_desktop
