#include "viewer/device_connect.hpp"

#include <rc_net/session.hpp>

#include "config.hpp"
#include "signal_race.hpp"
#include "viewer/frame_pump.hpp"
#include "viewer/supervisor.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;
using rc_net::fail;

namespace {

constexpr const char* needs_session = "sign in and complete 2FA first";

std::optional<std::string> session_token(App& app) {
    return app.auth.with([](AuthStore& a) { return a.session; });
}

// Stores the guard of an answered connect's socket, stopping the one it replaces.
void keep_device_ws(App& app, rc_net::signal::DeviceWsGuard guard) {
    auto old = app.device_ws.replace(std::make_shared<rc_net::signal::DeviceWsGuard>(std::move(guard)));
    if (old) old->stop();
}

asio::awaitable<rc_net::Result<ojson>> connect_my_device_begin(AppHandle h, std::string target, std::string totp) {
    auto t = std::string(trim(target)), c = std::string(trim(totp));
    auto op = begin_device_offer(h, t, c);
    auto offer = co_await std::move(op);
    if (!offer) co_return std::unexpected(std::move(offer.error()));
    h.state->reconnect.set(ReconnectSpec{ReconnectSpec::Device{t, c}});
    co_return std::move(*offer);
}

asio::awaitable<rc_net::Result<void>> connect_my_device_answer(AppHandle h, std::string sdp) {
    auto pending = h.state->pending_device.take();
    if (!pending) co_return fail("no device connect in progress");
    auto op = std::move(*pending).send_answer(std::move(sdp));
    auto guard = co_await std::move(op);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    keep_device_ws(*h.state, std::move(*guard));
    co_return rc_net::Result<void>{};
}

asio::awaitable<rc_net::Result<ojson>> redial_my_device(AppHandle h) {
    auto& app = *h.state;
    auto by = app.reconnect.get();
    auto* dev = by ? std::get_if<ReconnectSpec::Device>(&by->target) : nullptr;
    if (!dev) co_return fail("no reconnect target (disconnected on purpose?)");
    app.pending_device.take();
    if (auto g = app.device_ws.take()) g->stop();
    auto op = begin_device_offer(h, dev->target, dev->totp);
    co_return co_await std::move(op);
}

}  // namespace

ojson device_offer_json(const std::vector<rc_net::signal::IceServer>& ice, const std::string& offer) {
    ojson list = ojson::array();
    for (const auto& s : ice) {
        ojson e;
        e["urls"] = s.urls;
        if (s.username) e["username"] = *s.username;
        if (s.credential) e["credential"] = *s.credential;
        list.push_back(std::move(e));
    }
    ojson j;
    j["ice_servers"] = std::move(list);
    j["offer"] = offer;
    return j;
}

asio::awaitable<rc_net::Result<ojson>> begin_device_offer(AppHandle h, std::string target, std::string totp,
                                                          rc_net::signal::SignalTimings t) {
    auto& app = *h.state;
    auto token = session_token(app);
    if (!token) co_return fail(needs_session);
    auto raced = cancellable_made(app, [&] {
        return rc_net::signal::connect_to_device_begin(signal_url(), *token, device_name(), std::move(target),
                                                       std::move(totp), app.device_ticket.get(), t);
    });
    auto pending = co_await std::move(raced);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    app.device_ticket.set(pending->ticket);
    auto offer = device_offer_json(pending->ice_servers, pending->offer);
    // The one it replaces is released: its signaling socket closes.
    app.pending_device.set(std::make_shared<rc_net::signal::DevicePending>(std::move(*pending)));
    co_return offer;
}

asio::awaitable<rc_net::Result<void>> connect_my_device(AppHandle h, std::string target, std::string totp,
                                                        rc_net::signal::SignalTimings t) {
    auto& app = *h.state;
    auto token = session_token(app);
    if (!token) co_return fail(needs_session);
    auto tg = std::string(trim(target)), code = std::string(trim(totp));
    auto raced = cancellable_made(app, [&] {
        return rc_net::signal::connect_to_device(signal_url(), *token, device_name(), tg, code,
                                                 app.device_ticket.get(), t);
    });
    auto got = co_await std::move(raced);
    if (!got) co_return std::unexpected(std::move(got.error()));
    app.device_ticket.set(got->ticket);
    keep_device_ws(app, std::move(got->guard));
    app.reconnect.set(ReconnectSpec{ReconnectSpec::Device{tg, code}});
    auto swap = replace_session(app, got->session);
    co_await std::move(swap);
    auto incoming = std::move(got->incoming);
    if (app.incoming_tap) incoming = app.incoming_tap(std::move(incoming));
    spawn_frame_pump(h.runtime->get_executor(), got->session, std::move(incoming), app.frame_slot);
    spawn_viewer_supervisor(h, got->session);
    co_return rc_net::Result<void>{};
}

CommandList device_commands() {
    return {
        {"connect_my_device",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto a = args_or_reject<std::string, std::string>(inv, "target", "totp");
              if (!a) co_return;
              auto op = connect_my_device(h, std::move(std::get<0>(*a)), std::move(std::get<1>(*a)));
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"connect_my_device_begin",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto a = args_or_reject<std::string, std::string>(inv, "target", "totp");
              if (!a) co_return;
              auto op = connect_my_device_begin(h, std::move(std::get<0>(*a)), std::move(std::get<1>(*a)));
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"connect_my_device_answer",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto sdp = arg_or_reject<std::string>(inv, "sdp");
              if (!sdp) co_return;
              auto op = connect_my_device_answer(h, std::move(*sdp));
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"connect_my_device_abort",
         {[](const AppHandle& h, const shell::Invocation& inv) {
              h.state->pending_device.take();
              h.state->reconnect.take();
              inv.reply->resolve(nullptr);
          },
          {}}},
        {"redial_my_device",
         {{}, [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto op = redial_my_device(h);
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
    };
}

}  // namespace quorlink_desktop
