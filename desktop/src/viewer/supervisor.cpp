#include "viewer/supervisor.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <rc_net/session.hpp>

#include "config.hpp"
#include "filelog.hpp"
#include "shell/shell.hpp"
#include "viewer/frame_pump.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

void log_line(const SupervisorSchedule& sch, const std::string& line) {
    filelog::write_both(line);
    if (sch.observe) sch.observe(line);
}

void send_event(const AppHandle& app, std::string_view name, const nlohmann::ordered_json& payload = nullptr) {
    if (app.shell) app.shell->emit(name, payload);
}

// What net_stop would release of a session that ended: its redial target,
// the own-device socket and ticket, and the slot if it still holds it.
void end_session(const AppHandle& app, const std::shared_ptr<rc_net::Session>& s) {
    auto& st = *app.state;
    st.reconnect.take();
    st.device_ticket.take();
    if (auto g = st.device_ws.take()) g->stop();
    st.session.with([&](std::shared_ptr<rc_net::Session>& cur) {
        if (cur == s) cur.reset();
    });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// True when the session closed before the pause ran out.
asio::awaitable<bool> closed_within(rc_net::Session& s, std::chrono::milliseconds d) {
    auto closed = s.wait_closed();
    auto pause = sleep_for(d);
    auto first = co_await (std::move(closed) || std::move(pause));
    co_return first.index() == 0;
}

// While RTP arrives only whole frames count as life (packets that assemble
// into nothing are a frozen picture), also those a busy viewer had no room
// for; a still screen sends no RTP, and then heartbeats count.
bool lively(const rc_net::RxStats& before, const rc_net::RxStats& now) {
    if (now.frames != before.frames || now.frames_dropped != before.frames_dropped) return true;
    return now.pkts == before.pkts && now.dc_received != before.dc_received;
}

// Returns once the session is closed, closing it first when it has gone
// quiet while open.
asio::awaitable<void> watch(rc_net::Session& s, const SupervisorSchedule& sch) {
    // The viewer's checks may go on for minutes (a manual exchange needs
    // that); a link that does not come up soon is redialled instead.
    const auto how = co_await rc_net::open_within(s, sch.open_wait);
    if (how == rc_net::OpenWait::closed) co_return;
    if (how == rc_net::OpenWait::timed_out) {
        log_line(sch, fmt::format("[reconnect] the link did not open within {}s - closing it",
                                  std::chrono::duration_cast<std::chrono::seconds>(sch.open_wait).count()));
        (void)co_await s.close();
        co_return;
    }
    if (s.is_closed()) co_return;
    rc_net::RxStats last{};
    auto quiet_since = steady_clock::now();
    for (;;) {
        if (co_await closed_within(s, sch.check_period)) co_return;
        auto st = s.stats();
        auto now = steady_clock::now();
        if (lively(last, st)) {
            quiet_since = now;
        } else if (st.pkts + st.dc_received != 0 && now - quiet_since >= sch.quiet_limit) {
            log_line(sch, fmt::format("[reconnect] video quiet {}s with an open pc - closing the zombie transport",
                                      std::chrono::duration_cast<std::chrono::seconds>(sch.quiet_limit).count()));
            (void)co_await s.close();
            co_return;
        }
        last = st;
    }
}

bool names_auth(std::string m) {
    std::ranges::transform(m, m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return m.find("2fa") != std::string::npos || m.find("invalid session") != std::string::npos;
}

asio::awaitable<rc_net::Result<RedialEnd>> redial(AppHandle app, ReconnectSpec by,
                                                  std::shared_ptr<rc_net::Session> dead, SupervisorSchedule sch) {
    if (auto* c = std::get_if<ReconnectSpec::Code>(&by.target)) {
        auto op = redial_code(app, c->code, std::move(dead), std::move(sch));
        co_return co_await std::move(op);
    }
    auto& d = std::get<ReconnectSpec::Device>(by.target);
    auto op = redial_device(app, d.target, d.totp, std::move(dead), std::move(sch));
    co_return co_await std::move(op);
}

asio::awaitable<void> supervise(AppHandle app, std::shared_ptr<rc_net::Session> session, SupervisorSchedule sch) {
    co_await watch(*session, sch);

    auto& st = *app.state;
    bool current = st.session.get() == session;
    auto redial_by = st.reconnect.get();
    // The user stopped, or a newer connect has taken over: nothing to say.
    if (!current || !redial_by) co_return;
    if (session->ended_by_peer()) {
        // A deliberate end is final: redialling would undo the host's choice.
        log_line(sch, "[reconnect] the host ended the session - not redialling");
        end_session(app, session);
        (void)co_await session->close();
        send_event(app, "session-ended", session_ended("host-ended", session->was_connected()));
        co_return;
    }

    send_event(app, "link-lost");
    log_line(sch, "[reconnect] session died - auto-reconnect engaged");
    auto pause = sch.first_pause;
    for (int n = 1; n <= sch.attempts; ++n) {
        co_await sleep_for(pause);
        pause = std::min(pause * 2, sch.max_pause);
        if (!st.reconnect.get()) {
            log_line(sch, "[reconnect] cancelled (user stopped)");
            co_return;
        }
        if (auto cur = st.session.get(); cur && cur != session) {
            log_line(sch, "[reconnect] a newer session took over - standing down");
            co_return;
        }
        log_line(sch, fmt::format("[reconnect] attempt {}", n));
        auto op = redial(app, *redial_by, session, sch);
        auto got = co_await std::move(op);
        if (got) {
            switch (*got) {
            case RedialEnd::restored:
                log_line(sch, fmt::format("[reconnect] restored on attempt {}", n));
                send_event(app, "link-restored");
                break;
            case RedialEnd::stopped: log_line(sch, "[reconnect] cancelled (user stopped)"); break;
            case RedialEnd::superseded: log_line(sch, "[reconnect] a newer session took over - standing down"); break;
            }
            co_return;
        }
        log_line(sch, fmt::format("[reconnect] attempt {} failed: {}", n, got.error().message));
        if (names_auth(got.error().message)) {
            log_line(sch, "[reconnect] auth rejected - asking the user to re-verify");
            send_event(app, "reconnect-needs-auth");
            co_return;
        }
    }
    log_line(sch, fmt::format("[reconnect] gave up after {} attempts", sch.attempts));
    send_event(app, "reconnect-gave-up");
}

}  // namespace

nlohmann::ordered_json session_ended(std::string_view reason, bool connected) {
    nlohmann::ordered_json j;
    j["reason"] = reason;
    j["connected"] = connected;
    return j;
}

namespace {

asio::awaitable<void> end_watch(AppHandle app, std::shared_ptr<rc_net::Session> s) {
    co_await s->wait_closed();
    bool ours = app.state->session.with([&](std::shared_ptr<rc_net::Session>& cur) {
        if (cur != s) return false;
        cur.reset();
        return true;
    });
    if (!ours) co_return;
    const bool by_host = s->ended_by_peer();
    filelog::write_both(by_host ? "[viewer] the host ended the session" : "[viewer] the session's link was lost");
    (void)co_await s->close();
    send_event(app, "session-ended", session_ended(by_host ? "host-ended" : "lost", s->was_connected()));
}

}  // namespace

void spawn_viewer_end_watch(const AppHandle& app, std::shared_ptr<rc_net::Session> session) {
    asio::co_spawn(app.runtime->get_executor(), end_watch(app, std::move(session)), asio::detached);
}

void spawn_viewer_supervisor(const AppHandle& app, std::shared_ptr<rc_net::Session> session,
                             SupervisorSchedule schedule) {
    asio::co_spawn(app.runtime->get_executor(), supervise(app, std::move(session), std::move(schedule)),
                   asio::detached);
}

namespace {

// What an own-device redial keeps once its session is installed: the socket
// that tells the server this viewer is still there, and the new ticket.
struct DeviceKeep {
    std::shared_ptr<rc_net::signal::DeviceWsGuard> guard;
    std::optional<std::string> ticket;

    void keep(App& st, bool with_socket = true) const {
        st.device_ticket.set(ticket);
        if (!with_socket) return;
        if (auto old = st.device_ws.replace(guard)) old->stop();
    }
    // A stop that raced keep(): what it stored goes unless newer came.
    void unkeep(App& st) const {
        st.device_ws.with([&](std::shared_ptr<rc_net::signal::DeviceWsGuard>& g) {
            if (g == guard) g.reset();
        });
        st.device_ticket.with([&](std::optional<std::string>& t) {
            if (t == ticket) t.reset();
        });
    }
};

// A redialled session whose answer is in: waits for its link, then installs
// it over the dead one with its pump and supervisor, unless the user stopped
// or another session took over meanwhile (the rendezvous may take minutes).
// An own-device redial's socket and ticket are kept only with its session.
asio::awaitable<rc_net::Result<RedialEnd>> install_redialled(AppHandle app, std::shared_ptr<rc_net::Session> fresh,
                                                             rc_net::IncomingReceiver incoming,
                                                             std::shared_ptr<rc_net::Session> dead,
                                                             SupervisorSchedule schedule,
                                                             std::optional<DeviceKeep> device = std::nullopt) {
    auto& st = *app.state;
    // Whatever ends this attempt without installing it, the socket closes.
    auto close_socket = [&] {
        if (device) device->guard->stop();
    };
    // A failed attempt keeps the ticket while redialling goes on: the server
    // has replaced the stored one by it, and the next attempt needs it.
    auto failed = [&] {
        close_socket();
        if (!device || !st.reconnect.get()) return;
        device->keep(st, false);
        if (!st.reconnect.get()) device->unkeep(st);
    };
    // The host's answer arrived; the link is back only once it opens.
    const auto how = co_await rc_net::open_within(*fresh, schedule.open_wait);
    if (how == rc_net::OpenWait::closed) {
        failed();
        co_return rc_net::fail("the new session closed before its link opened");
    }
    if (how == rc_net::OpenWait::timed_out) {
        failed();
        (void)co_await fresh->close();
        co_return rc_net::fail("the new link did not open within {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(schedule.open_wait).count());
    }

    std::shared_ptr<rc_net::Session> old;
    RedialEnd end = RedialEnd::restored;
    if (!st.reconnect.get()) {
        end = RedialEnd::stopped;
    } else {
        bool installed = st.session.with([&](std::shared_ptr<rc_net::Session>& cur) {
            if (cur && cur != dead) return false;
            old = std::exchange(cur, fresh);
            return true;
        });
        if (!installed) end = RedialEnd::superseded;
        else if (device) device->keep(st);
        // net_stop empties App.reconnect before it takes App.session and the
        // device fields; a stop that came between the check above and the
        // install shows here.
        if (installed && !st.reconnect.get()) {
            st.session.with([&](std::shared_ptr<rc_net::Session>& cur) {
                if (cur == fresh) cur.reset();
            });
            if (device) device->unkeep(st);
            end = RedialEnd::stopped;
        }
    }
    if (old) (void)co_await old->close();
    if (end != RedialEnd::restored) {
        close_socket();
        (void)co_await fresh->close();
        co_return end;
    }
    if (st.incoming_tap) incoming = st.incoming_tap(std::move(incoming));
    spawn_frame_pump(app.runtime->get_executor(), fresh, std::move(incoming), st.frame_slot);
    spawn_viewer_supervisor(app, fresh, std::move(schedule));
    co_return RedialEnd::restored;
}

}  // namespace

asio::awaitable<rc_net::Result<RedialEnd>> redial_code(AppHandle app, std::string code,
                                                       std::shared_ptr<rc_net::Session> dead,
                                                       SupervisorSchedule schedule) {
    auto flow = rc_net::signal::viewer_via_signal(signal_url(), code, schedule.signal);
    auto got = co_await std::move(flow);
    if (!got) co_return std::unexpected(std::move(got.error()));
    auto op = install_redialled(app, got->session, std::move(got->incoming), std::move(dead), std::move(schedule));
    co_return co_await std::move(op);
}

asio::awaitable<rc_net::Result<RedialEnd>> redial_device(AppHandle app, std::string target, std::string totp,
                                                         std::shared_ptr<rc_net::Session> dead,
                                                         SupervisorSchedule schedule) {
    auto& st = *app.state;
    auto token = st.auth.with([](AuthStore& a) { return a.session; });
    if (!token) co_return rc_net::fail("not signed in");
    auto flow = rc_net::signal::connect_to_device(signal_url(), *token, device_name(), std::move(target),
                                                  std::move(totp), st.device_ticket.get(), schedule.signal);
    auto got = co_await std::move(flow);
    if (!got) co_return std::unexpected(std::move(got.error()));
    DeviceKeep keep{std::make_shared<rc_net::signal::DeviceWsGuard>(std::move(got->guard)), std::move(got->ticket)};
    auto op = install_redialled(app, got->session, std::move(got->incoming), std::move(dead), std::move(schedule),
                                std::move(keep));
    co_return co_await std::move(op);
}

}  // namespace quorlink_desktop
