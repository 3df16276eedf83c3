// The viewer's connect commands: manual pairing and pairing by share code.
// The page also sends a "frames" channel handle with each; frames reach it
// only through take_frame, so the handle is accepted and never used.
#include <boost/asio/awaitable.hpp>
#include <rc_net/session.hpp>
#include <rc_net/signal.hpp>

#include "command_table.hpp"
#include "config.hpp"
#include "signal_race.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/frame_pump.hpp"
#include "viewer/supervisor.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;

namespace {

// Manual pairing: no ICE servers, nothing to redial, no supervisor.
asio::awaitable<rc_net::Result<std::string>> viewer_connect(AppHandle h, std::string offer) {
    auto op = rc_net::Session::answer(std::move(offer), {});
    auto opened = co_await std::move(op);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto& app = *h.state;
    app.reconnect.take();
    co_await replace_session(app, opened->session);
    spawn_frame_pump(h.runtime->get_executor(), opened->session, std::move(opened->incoming), app.frame_slot);
    spawn_viewer_end_watch(h, opened->session);
    co_return std::move(opened->sdp);
}

asio::awaitable<rc_net::Result<void>> viewer_connect_signal(AppHandle h, std::string code) {
    auto& app = *h.state;
    auto flow = rc_net::signal::viewer_via_signal(signal_url(), code);
    auto raced = cancellable(app, std::move(flow));
    auto got = co_await std::move(raced);
    if (!got) co_return std::unexpected(std::move(got.error()));
    app.reconnect.set(ReconnectSpec{ReconnectSpec::Code{code}});
    co_await replace_session(app, got->session);
    spawn_frame_pump(h.runtime->get_executor(), got->session, std::move(got->incoming), app.frame_slot);
    spawn_viewer_supervisor(h, got->session);
    co_return rc_net::Result<void>{};
}

}  // namespace

CommandList viewer_commands() {
    return {
        // The page's pull of the newest picture: raw bytes, empty when none waits.
        {"take_frame",
         {[](const AppHandle& h, const shell::Invocation& inv) {
              inv.reply->resolve_bytes(take_frame(*h.state->frame_slot));
          },
          {}}},
        {"viewer_connect",
         {{},
          [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              // The page trims the pasted offer; it is passed on as received.
              auto offer = arg_or_reject<std::string>(inv, "offer");
              if (!offer) co_return;
              auto op = viewer_connect(h, std::move(*offer));
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
        {"viewer_connect_signal",
         {{},
          [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto code = arg_or_reject<std::string>(inv, "code");
              if (!code) co_return;
              auto op = viewer_connect_signal(h, std::string(trim(*code)));
              auto res = co_await std::move(op);
              answer(*inv.reply, res);
          }}},
    };
}

}  // namespace quorlink_desktop
