#include "account/presence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <rc_net/session.hpp>

#include "config.hpp"
#include "filelog.hpp"
#include "host/capture/frame_source.hpp"
#include "host/host_session.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using rc_net::fail;
using rc_net::signal::HostCmd;
using rc_net::signal::HostEvent;

namespace {

constexpr auto first_backoff = std::chrono::seconds(1);
constexpr auto max_backoff = std::chrono::seconds(60);
// A connection that lived longer than this starts the back-off afresh.
constexpr auto long_lived = std::chrono::seconds(60);

}  // namespace

PresenceDelay presence_delay(std::chrono::seconds planned, std::chrono::steady_clock::duration lived) {
    auto now = lived > long_lived ? first_backoff : planned;
    return {now, std::min(now * 2, max_backoff)};
}

namespace {

void emit(const AppHandle& h, std::string_view event, nlohmann::ordered_json payload) {
    if (h.shell) h.shell->emit(event, payload);
}

nlohmann::ordered_json from(std::string who) {
    nlohmann::ordered_json j;
    j["from"] = std::move(who);
    return j;
}

asio::awaitable<void> presence_task(AppHandle h, std::string url, std::string device,
                                    rc_net::signal::HostCmdRx commands, rc_net::signal::HostEventTx events,
                                    std::weak_ptr<PresenceTx> self) {
    auto& app = *h.state;
    for (auto planned = first_backoff;;) {
        // A token renewed meanwhile is used from this connection on; none left: presence ends.
        auto token = app.auth.with([](AuthStore& a) { return a.session; });
        if (!token) break;
        auto began = std::chrono::steady_clock::now();
        auto op = rc_net::signal::run_host_presence(url, *token, device, events, commands);
        auto end = co_await std::move(op);
        if (end && *end == rc_net::signal::PresenceEnd::Stopped) break;
        if (end) filelog::write_both("[presence] socket ended");
        else filelog::write_both(fmt::format("[presence] channel error: {}", end.error().message));
        auto d = presence_delay(planned, std::chrono::steady_clock::now() - began);
        filelog::write_both(fmt::format("[presence] reconnecting in {}s", d.now.count()));
        auto wait = presence_back_off(commands, d.now);
        if (!co_await std::move(wait)) break;
        planned = d.next;
    }
    // Only this presence's own sender is taken; a newer start's stays.
    app.presence_tx.with([&](std::shared_ptr<PresenceTx>& p) {
        if (p && p == self.lock()) p.reset();
    });
    commands.close();
    // The event sender goes with this frame: the host-event loop ends once it took what is queued.
}

}  // namespace

asio::awaitable<bool> presence_back_off(rc_net::signal::HostCmdRx& commands, std::chrono::seconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    auto waited = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto next = commands.recv();
    auto first = co_await (std::move(waited) || std::move(next));
    if (first.index() == 0) co_return true;
    auto& cmd = std::get<1>(first);
    co_return cmd && std::holds_alternative<HostCmd::Consent>(cmd->v);
}

asio::awaitable<void> host_event_loop(AppHandle h, std::shared_ptr<std::atomic<std::uint64_t>> host_gen,
                                      std::shared_ptr<std::atomic<std::uint32_t>> capture_height,
                                      rc_net::signal::HostEventRx events) {
    auto& app = *h.state;
    auto ex = h.runtime->get_executor();
    // The pipeline generation of each session this loop started, for the grace check.
    std::weak_ptr<rc_net::Session> last_session;
    std::uint64_t last_gen = 0;
    for (;;) {
        auto next = events.recv();
        auto ev = co_await std::move(next);
        if (!ev) co_return;
        if (auto* r = std::get_if<HostEvent::Registered>(&ev->v)) {
            app.auth.with([&](AuthStore& a) { a.device_id = r->device_id; });
        } else if (auto* c = std::get_if<HostEvent::IncomingConnect>(&ev->v)) {
            // Every request of the account's own devices is accepted; the user is not asked.
            if (auto p = app.presence_tx.get()) {
                HostCmd consent{HostCmd::Consent{c->request_id, true}};
                auto send = p->tx.send(std::move(consent));
                (void)co_await std::move(send);
            }
            emit(h, "incoming-connect-auto", from(c->from));
        } else if (auto* n = std::get_if<HostEvent::NewSession>(&ev->v)) {
            auto s = n->session;
            auto swap = replace_session(app, s);
            co_await std::move(swap);
            last_gen = spawn_host_pumps_raw(ex, host_gen, capture_height, s, std::move(n->incoming));
            last_session = s;
            // A viewer that disconnects is heard at once, not after the server's peer-gone.
            spawn_host_end_watch(h, s);
            emit(h, "being-controlled", from("a device"));
        } else if (auto* g = std::get_if<HostEvent::PeerGone>(&ev->v)) {
            auto s = g->session;
            if (app.session.get() != s) {
                filelog::write_both("[host] stale peer-gone ignored (a newer session is live)");
                auto close = s->close();
                (void)co_await std::move(close);
                continue;
            }
            auto verify = std::getenv("RC_PEERGONE_VERIFY");
            bool verifying = !(verify && std::string_view(verify) == "0");
            if (verifying && !s->is_closed()) {
                filelog::write_both("[host] peer-gone - verifying against the transport");
                auto gen = last_session.lock() == s ? last_gen : host_gen->load();
                spawn_peergone_grace(h, s, host_gen, gen);
                continue;
            }
            filelog::write_both("[host] session ended (peer gone)");
            host_gen->fetch_add(1, std::memory_order_acq_rel);
            if (auto cur = app.session.take()) {
                auto close = cur->close();
                (void)co_await std::move(close);
            }
            emit(h, "control-ended", control_ended("lost"));
        }
    }
}

asio::awaitable<rc_net::Result<void>> presence_start(AppHandle h) {
    auto& app = *h.state;
    auto capture_check = screen_capture_check();
    if (!co_await std::move(capture_check)) co_return fail("{}", screen_capture_refusal_text());
    if (!app.auth.with([](AuthStore& a) { return a.session.has_value(); }))
        co_return fail("sign in and complete 2FA first");
    if (app.presence_tx.get()) co_return rc_net::Result<void>{};
    auto ch = rc_net::signal::make_host_channels();
    auto self = std::make_shared<PresenceTx>(PresenceTx{std::move(ch.cmd_tx)});
    // A sender another start stored meanwhile is released here; its task finds its channel closed and ends.
    app.presence_tx.set(self);
    auto ex = h.runtime->get_executor();
    asio::co_spawn(ex, host_event_loop(h, app.host_gen, app.capture_height, std::move(ch.event_rx)), asio::detached);
    // The task knows its sender by identity only: holding it would keep its own channel open.
    asio::co_spawn(ex,
                   presence_task(h, signal_url(), device_name(), std::move(ch.cmd_rx), std::move(ch.event_tx),
                                 std::weak_ptr<PresenceTx>(self)),
                   asio::detached);
    co_return rc_net::Result<void>{};
}

asio::awaitable<void> presence_stop(App& app) {
    auto p = app.presence_tx.take();
    if (!p) co_return;
    HostCmd stop{HostCmd::Stop{}};
    auto sent = p->tx.send(std::move(stop));
    (void)co_await std::move(sent);
}

asio::awaitable<rc_net::Result<void>> consent_respond(App& app, std::string request_id, bool allow) {
    auto p = app.presence_tx.get();
    if (!p) co_return rc_net::Result<void>{};
    HostCmd consent{HostCmd::Consent{std::move(request_id), allow}};
    auto send = p->tx.send(std::move(consent));
    if (!co_await std::move(send)) co_return fail("presence channel is not active");
    co_return rc_net::Result<void>{};
}

CommandList presence_commands() {
    return {
        {"presence_start",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto op = presence_start(h);
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"presence_stop",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto op = presence_stop(*h.state);
              co_await std::move(op);
              inv.reply->resolve(nullptr);
          }}},
        {"consent_respond",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto a = args_or_reject<std::string, bool>(inv, "requestId", "allow");
              if (!a) co_return;
              auto op = consent_respond(*h.state, std::move(std::get<0>(*a)), std::get<1>(*a));
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
    };
}

}  // namespace quorlink_desktop
