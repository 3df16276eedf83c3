// The host's commands: manual offer and answer, and pairing by share code.
#include "host/host_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <rc_net/session.hpp>
#include <rc_net/signal.hpp>

#include "command_table.hpp"
#include "config.hpp"
#include "host/capture/frame_source.hpp"
#include "host/host_session.hpp"
#include "signal_race.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using rc_net::fail;

namespace {

// Takes `s` out of App.session when it still holds it; true when it did.
bool take_if_current(App& app, const std::shared_ptr<rc_net::Session>& s) {
    return app.session.with([&](std::shared_ptr<rc_net::Session>& cur) {
        if (cur != s) return false;
        cur.reset();
        return true;
    });
}

void start_pipeline(const AppHandle& h, std::shared_ptr<rc_net::Session> s, rc_net::IncomingReceiver rx) {
    spawn_host_end_watch(h, s);
    spawn_host_pumps_raw(h.runtime->get_executor(), h.state->host_gen, h.state->capture_height, std::move(s),
                         std::move(rx));
}

}  // namespace

asio::awaitable<rc_net::Result<std::string>> host_start(AppHandle h) {
    auto capture_check = screen_capture_check();
    if (!co_await std::move(capture_check)) co_return fail("{}", screen_capture_refusal_text());
    // A manual session uses no STUN or TURN server.
    auto opened = co_await rc_net::Session::offer({});
    if (!opened) co_return std::unexpected(opened.error());
    co_await replace_session(*h.state, opened->session);
    start_pipeline(h, opened->session, std::move(opened->incoming));
    co_return std::move(opened->sdp);
}

namespace {

// The page says "Connected." on success: that must mean the viewer's link is
// up, not only that its answer was applied. A link that does not come up is
// ended rather than left with the host waiting on it.
// By value: g++ 12 misplaces reference parameters of this coroutine.
asio::awaitable<rc_net::Result<void>> viewer_link_up(AppHandle h, std::shared_ptr<rc_net::Session> s,
                                                     std::chrono::milliseconds limit) {
    const auto how = co_await rc_net::open_within(*s, limit);
    if (how == rc_net::OpenWait::open) co_return rc_net::Result<void>{};
    if (how == rc_net::OpenWait::closed) co_return fail("the session ended before the viewer's link opened");
    // Taken out first: the page hears of this failure from the command.
    if (take_if_current(*h.state, s)) (void)co_await s->close();
    co_return fail("the viewer's link did not open within {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

asio::awaitable<rc_net::Result<void>> host_finish(AppHandle h, std::string answer, std::chrono::milliseconds open_limit) {
    auto s = h.state->session.get();
    if (!s) co_return fail("no active session");
    auto applied = co_await s->set_answer(std::move(answer));
    if (!applied) co_return applied;
    auto up = co_await viewer_link_up(h, s, open_limit);
    co_return up;
}

asio::awaitable<rc_net::Result<void>> host_start_signal(AppHandle h, std::string code,
                                                        rc_net::signal::SignalTimings timings,
                                                        std::chrono::milliseconds open_limit) {
    auto capture_check = screen_capture_check();
    if (!co_await std::move(capture_check)) co_return fail("{}", screen_capture_refusal_text());
    auto flow = rc_net::signal::host_via_signal(signal_url(), std::string(trim(code)), timings);
    auto got = co_await cancellable(*h.state, std::move(flow));
    if (!got) co_return std::unexpected(got.error());
    auto session = got->session;
    co_await replace_session(*h.state, session);
    start_pipeline(h, session, std::move(got->incoming));
    auto up = co_await viewer_link_up(h, session, open_limit);
    co_return up;
}

CommandList host_commands() {
    return {
        {"host_start",
         {{},
          [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto res = co_await host_start(std::move(h));
              answer(*inv.reply, res);
          }}},
        {"host_finish",
         {{},
          [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto sdp = arg_or_reject<std::string>(inv, "answer");
              if (!sdp) co_return;
              auto res = co_await host_finish(std::move(h), std::move(*sdp));
              answer(*inv.reply, res);
          }}},
        {"host_start_signal",
         {{},
          [](AppHandle h, shell::Invocation inv) -> asio::awaitable<void> {
              auto code = arg_or_reject<std::string>(inv, "code");
              if (!code) co_return;
              auto res = co_await host_start_signal(std::move(h), std::move(*code), {});
              answer(*inv.reply, res);
          }}},
    };
}

}  // namespace quorlink_desktop
