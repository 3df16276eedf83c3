#include "account/presence.hpp"

#include "host/frame_source.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using rc_net::fail;

asio::awaitable<rc_net::Result<void>> presence_start(AppHandle h) {
    auto& app = *h.state;
    if (!screen_capture_available()) co_return fail("{}", screen_capture_refusal_text());
    if (!app.auth.with([](AuthStore& a) { return a.session.has_value(); }))
        co_return fail("sign in and complete 2FA first");
    if (app.presence_tx.get()) co_return rc_net::Result<void>{};
    co_return fail("advertising this host is not available yet");
}

asio::awaitable<void> presence_stop(App& app) {
    auto p = app.presence_tx.take();
    if (!p) co_return;
    rc_net::signal::HostCmd stop{rc_net::signal::HostCmd::Stop{}};
    auto sent = p->tx.send(std::move(stop));
    (void)co_await std::move(sent);
}

}  // namespace quorlink_desktop
