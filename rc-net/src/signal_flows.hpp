// The signaling client flows, written once over the session type S so that
// they run against rc_net::Session in the program and against a stand-in in
// tests. S provides:
//   static awaitable<Result<S::Opened>> offer(std::vector<RtcIceServer>);
//   static awaitable<Result<S::Opened>> answer(std::string, std::vector<RtcIceServer>);
//   awaitable<Result<void>> set_answer(std::string);
// where S::Opened has `session` (shared_ptr<S>), `incoming` and `sdp`.
//
// Every body runs on its socket's strand (see signal_ws.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rc_net/log.hpp"
#include "rc_net/signal.hpp"
#include "signal_ws.hpp"

namespace rc_net::signal::flows {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

template <class S>
using RxOf = decltype(std::declval<typename S::Opened>().incoming);
template <class S>
using NegotiatedOf = BasicNegotiated<S, RxOf<S>>;
template <class S>
using EventOf = BasicHostEvent<S, RxOf<S>>;

// Runs `op`, a read of `ws`, with a deadline; past it the wait is abandoned
// with `timeout_text`. Cancelling a read of Beast may not end it: a
// cancellation that comes while it answers a ping is lost, and the read goes
// on for as long as the server pings. So the deadline, or a cancellation from
// outside, drops the socket, which the flow gives up then anyway.
template <class T>
asio::awaitable<Result<T>> with_deadline(Ws& ws, asio::awaitable<Result<T>> op, milliseconds d,
                                         const char* timeout_text) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    bool done = false;
    auto read = [](asio::awaitable<Result<T>> op, bool* done) -> asio::awaitable<Result<T>> {
        auto r = co_await std::move(op);
        *done = true;
        co_return r;
    };
    // On the socket's strand with the read: a read that has just ended keeps its socket.
    auto expire = [](asio::steady_timer* timer, Ws* ws, const bool* done) -> asio::awaitable<void> {
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!*done) drop_socket(ws->impl());
    };
    auto reading = read(std::move(op), &done);
    auto expiring = expire(&timer, &ws, &done);
    auto r = co_await (std::move(reading) || std::move(expiring));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return fail(timeout_text);
}

inline Error signaling_error(const Msg::Error& e) { return Error{fmt::format("signaling error: {}", e.reason)}; }

inline asio::awaitable<Result<std::vector<RtcIceServer>>> wait_config(Ws& ws) {
    for (;;) {
        auto m = co_await recv(ws);
        if (!m) co_return std::unexpected(m.error());
        if (auto* c = m->template get_if<Msg::Config>()) co_return to_rtc(c->ice_servers);
        if (auto* e = m->template get_if<Msg::Error>()) co_return std::unexpected(signaling_error(*e));
    }
}

// The viewer's answer; applying it is the caller's, outside the wait's
// deadline: an answer that came in time is not thrown away while it is applied.
inline asio::awaitable<Result<std::string>> wait_answer(Ws& ws) {
    for (;;) {
        auto m = co_await recv(ws);
        if (!m) co_return std::unexpected(m.error());
        if (auto* a = m->template get_if<Msg::Answer>()) co_return std::move(a->sdp);
        if (auto* e = m->template get_if<Msg::Error>()) co_return std::unexpected(signaling_error(*e));
    }
}

struct ConfigAndOffer {
    std::vector<IceServer> ice_servers;
    std::string offer;
    std::optional<std::string> ticket;
};

// The viewer's wait and the own-device connect wait: the latest "config" and
// "offer" count, in either order. With `connect`, "connect-result" is heeded.
inline asio::awaitable<Result<ConfigAndOffer>> wait_config_and_offer(Ws& ws, bool connect) {
    std::optional<std::vector<IceServer>> list;
    std::optional<std::string> offer;
    std::optional<std::string> ticket;
    for (;;) {
        auto m = co_await recv(ws);
        if (!m) co_return std::unexpected(m.error());
        if (auto* c = m->template get_if<Msg::Config>()) list = std::move(c->ice_servers);
        else if (auto* o = m->template get_if<Msg::Offer>()) offer = std::move(o->sdp);
        else if (auto* e = m->template get_if<Msg::Error>()) co_return std::unexpected(signaling_error(*e));
        else if (auto* r = m->template get_if<Msg::ConnectResult>(); r && connect) {
            if (!r->ok) co_return fail(r->reason);
            ticket = r->ticket;
        }
        if (list && offer) co_return ConfigAndOffer{std::move(*list), std::move(*offer), std::move(ticket)};
    }
}

// Each flow runs its body on the socket's strand (co_spawn there), so the
// caller may be on any executor and a cancellation reaches the socket in order.
// g++ 12 destroys a non-trivial temporary inside a co_await expression twice:
// bodies and messages are named before they are awaited.

template <class S>
asio::awaitable<Result<NegotiatedOf<S>>> host_body(Ws ws, std::string code, SignalTimings t) {
    Msg hello = Msg::Hello{"host", std::move(code)};
    if (auto r = co_await send(ws, hello); !r) co_return std::unexpected(r.error());
    auto ice = co_await with_deadline(ws, wait_config(ws), t.rendezvous_wait, "timed out waiting for signaling config");
    if (!ice) co_return std::unexpected(ice.error());
    auto opened = co_await S::offer(std::move(*ice));
    if (!opened) co_return std::unexpected(opened.error());
    Msg offer = Msg::Offer{opened->sdp};
    if (auto r = co_await send(ws, offer); !r) co_return std::unexpected(r.error());
    auto answer = co_await with_deadline(ws, wait_answer(ws), t.rendezvous_wait,
                                         "timed out waiting for the viewer to connect");
    if (!answer) co_return std::unexpected(answer.error());
    auto applied = co_await opened->session->set_answer(std::move(*answer));
    if (!applied) co_return std::unexpected(applied.error());
    co_await send_close(ws.impl());
    co_return NegotiatedOf<S>{std::move(opened->session), std::move(opened->incoming)};
}

template <class S>
asio::awaitable<Result<NegotiatedOf<S>>> viewer_body(Ws ws, std::string code, SignalTimings t) {
    Msg hello = Msg::Hello{"viewer", std::move(code)};
    if (auto r = co_await send(ws, hello); !r) co_return std::unexpected(r.error());
    auto got = co_await with_deadline(ws, wait_config_and_offer(ws, false), t.rendezvous_wait,
                                      "timed out waiting for the host's offer");
    if (!got) co_return std::unexpected(got.error());
    auto opened = co_await S::answer(std::move(got->offer), to_rtc(got->ice_servers));
    if (!opened) co_return std::unexpected(opened.error());
    Msg answer = Msg::Answer{opened->sdp};
    if (auto r = co_await send(ws, answer); !r) co_return std::unexpected(r.error());
    co_await send_close(ws.impl());
    co_return NegotiatedOf<S>{std::move(opened->session), std::move(opened->incoming)};
}

template <class S>
asio::awaitable<Result<NegotiatedOf<S>>> host_via_signal(std::string url, std::string code, SignalTimings t) {
    auto ws = co_await connect_ws(std::move(url), t);
    if (!ws) co_return std::unexpected(ws.error());
    auto strand = ws->impl().strand;
    auto body = host_body<S>(std::move(*ws), std::move(code), t);
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

template <class S>
asio::awaitable<Result<NegotiatedOf<S>>> viewer_via_signal(std::string url, std::string code, SignalTimings t) {
    auto ws = co_await connect_ws(std::move(url), t);
    if (!ws) co_return std::unexpected(ws.error());
    auto strand = ws->impl().strand;
    auto body = viewer_body<S>(std::move(*ws), std::move(code), t);
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

struct ConnectArgs {
    std::string session;
    std::string device;
    std::string target;
    std::string totp;
    std::optional<std::string> ticket;
};

inline asio::awaitable<Result<DevicePending>> connect_body(Ws ws, ConnectArgs a, SignalTimings t) {
    Msg connect = Msg::Connect{std::move(a.session), std::move(a.device), std::move(a.target), std::move(a.totp),
                               std::move(a.ticket)};
    if (auto r = co_await send(ws, connect); !r) co_return std::unexpected(r.error());
    auto got = co_await with_deadline(ws, wait_config_and_offer(ws, true), t.rendezvous_wait,
                                      "timed out waiting for the host to accept");
    if (!got) co_return std::unexpected(got.error());
    co_return DevicePending{std::move(ws), std::move(got->ice_servers), std::move(got->offer), std::move(got->ticket),
                            t};
}

inline asio::awaitable<Result<DevicePending>> connect_to_device_begin(std::string url, ConnectArgs a,
                                                                      SignalTimings t) {
    auto ws = co_await connect_ws(std::move(url), t);
    if (!ws) co_return std::unexpected(ws.error());
    auto strand = ws->impl().strand;
    auto body = connect_body(std::move(*ws), std::move(a), t);
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

// Reads frames of a socket whose other half is used elsewhere and queues them;
// the last frame queued is the one that ended the stream.
inline asio::awaitable<void> frame_reader(std::shared_ptr<Ws::Impl> ws, Sender<Frame> out) {
    for (;;) {
        Frame f = co_await read_frame(*ws);
        bool last = f.kind != Frame::Kind::Text && f.kind != Frame::Kind::Binary;
        if (!co_await out.send(std::move(f)) || last) co_return;
    }
}

// The keepalive of an answered own-device connect: pings every period until
// stopped; what the server sends is discarded.
inline asio::awaitable<void> device_keepalive(Ws ws, OneShotReceiver stop, milliseconds period) {
    auto ex = co_await asio::this_coro::executor;
    auto frame_ch = make_channel<Frame>(4);
    auto& frames = frame_ch.rx;
    asio::co_spawn(ex, frame_reader(ws.shared(), std::move(frame_ch.tx)), asio::detached);
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        if (stop.done()) {
            co_await close_beside_reader(ws.impl());
            break;
        }
        if (auto f = frames.try_recv()) {
            if (f->kind == Frame::Kind::Text || f->kind == Frame::Kind::Binary) continue;
            break;  // closed, ended or failed: no line of its own
        }
        if (std::chrono::steady_clock::now() >= next) {
            if (auto r = co_await write_ping(ws.impl()); !r) {
                log("device ws keepalive failed: {}", r.error().message);
                break;
            }
            next = std::chrono::steady_clock::now() + period;
            continue;
        }
        timer.expires_at(next);
        co_await (stop.wait() || frames.wait_ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    drop_socket(ws.impl());
}

inline asio::awaitable<Result<DeviceWsGuard>> send_answer(DevicePending p, std::string sdp) {
    auto strand = p.ws.impl().strand;
    auto body = [](DevicePending p, std::string sdp) -> asio::awaitable<Result<DeviceWsGuard>> {
        Msg answer = Msg::Answer{std::move(sdp)};
        if (auto r = co_await send(p.ws, answer); !r) co_return std::unexpected(r.error());
        auto ex = co_await asio::this_coro::executor;
        auto stop = make_oneshot();
        asio::co_spawn(ex, device_keepalive(std::move(p.ws), std::move(stop.rx), p.timings.keepalive_period),
                       asio::detached);
        co_return DeviceWsGuard(std::move(stop.tx));
    };
    auto task = body(std::move(p), std::move(sdp));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

template <class S>
struct DeviceSessionOf {
    std::shared_ptr<S> session;
    RxOf<S> incoming;
    DeviceWsGuard guard;
    std::optional<std::string> ticket;
};

template <class S>
asio::awaitable<Result<DeviceSessionOf<S>>> connect_to_device(std::string url, ConnectArgs a, SignalTimings t) {
    auto pending = co_await connect_to_device_begin(std::move(url), std::move(a), t);
    if (!pending) co_return std::unexpected(pending.error());
    auto ticket = pending->ticket;
    auto ice = to_rtc(pending->ice_servers);
    auto opened = co_await S::answer(pending->offer, std::move(ice));
    if (!opened) co_return std::unexpected(opened.error());
    auto guard = co_await send_answer(std::move(*pending), opened->sdp);
    if (!guard) co_return std::unexpected(guard.error());
    co_return DeviceSessionOf<S>{std::move(opened->session), std::move(opened->incoming), std::move(*guard),
                                 std::move(ticket)};
}

template <class S>
asio::awaitable<Result<PresenceEnd>> presence_body(Ws ws, std::string session, std::string device,
                                                   Sender<EventOf<S>> events, Receiver<HostCmd>& commands,
                                                   SignalTimings t) {
    using Event = EventOf<S>;
    auto ex = co_await asio::this_coro::executor;
    WsSink sink(ws.shared());
    {
        Msg reg = Msg::Register{std::move(session), std::move(device)};
        if (auto r = co_await send_sink(sink, reg); !r) co_return std::unexpected(r.error());
    }
    auto frame_ch = make_channel<Frame>(4);
    auto& frames = frame_ch.rx;
    asio::co_spawn(ex, frame_reader(ws.shared(), std::move(frame_ch.tx)), asio::detached);

    std::vector<RtcIceServer> ice;
    std::optional<typename S::Opened> pending;
    std::shared_ptr<S> current;
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now() + t.keepalive_period;
    std::minstd_rand rng(std::random_device{}());
    std::array<int, 3> order{0, 1, 2};

    // Each round serves the first ready source in a fresh random order, so none starves.
    enum class Step { Idle, Continue };
    std::optional<Result<PresenceEnd>> result;
    auto handle_text = [&](const std::string& text) -> asio::awaitable<std::optional<Result<PresenceEnd>>> {
        auto m = decode(text);
        if (!m) co_return std::nullopt;  // presence ignores what it cannot read
        if (auto* c = m->template get_if<Msg::Config>()) {
            ice = to_rtc(c->ice_servers);
        } else if (m->template get_if<Msg::PeerJoined>()) {
            auto opened = co_await S::offer(ice);
            if (!opened) co_return std::unexpected(opened.error());
            Msg offer = Msg::Offer{opened->sdp};
            if (auto r = co_await send_sink(sink, offer); !r) co_return std::unexpected(r.error());
            pending = std::move(*opened);
        } else if (auto* a = m->template get_if<Msg::Answer>()) {
            if (!pending) co_return std::nullopt;
            auto p = std::move(*pending);
            pending.reset();
            if (auto r = co_await p.session->set_answer(std::move(a->sdp)); !r) co_return std::unexpected(r.error());
            current = p.session;
            Event e{typename Event::NewSession{std::move(p.session), std::move(p.incoming)}};
            co_await events.send(std::move(e));
        } else if (auto* r = m->template get_if<Msg::Registered>()) {
            Event e{typename Event::Registered{r->device_id}};
            co_await events.send(std::move(e));
        } else if (auto* i = m->template get_if<Msg::IncomingConnect>()) {
            Event e{typename Event::IncomingConnect{i->request_id, i->from}};
            co_await events.send(std::move(e));
        } else if (auto* err = m->template get_if<Msg::Error>(); err && err->reason == "peer-gone") {
            if (current) {
                Event e{typename Event::PeerGone{std::move(current)}};
                current.reset();
                co_await events.send(std::move(e));
            }
        }
        co_return std::nullopt;
    };

    while (!result) {
        std::shuffle(order.begin(), order.end(), rng);
        Step step = Step::Idle;
        for (int src : order) {
            if (src == 0 && std::chrono::steady_clock::now() >= next) {
                if (auto r = co_await write_ping(ws.impl()); !r) {
                    log("presence ws keepalive failed: {}", r.error().message);
                    result = PresenceEnd::Ended;
                }
                // A late tick fires once; the next one is a full period later.
                next = std::chrono::steady_clock::now() + t.keepalive_period;
                step = Step::Continue;
            } else if (src == 1) {
                auto f = frames.try_recv();
                if (!f) continue;
                step = Step::Continue;
                if (f->kind == Frame::Kind::Text) {
                    if (auto r = co_await handle_text(f->text)) result = std::move(*r);
                } else if (f->kind != Frame::Kind::Binary) {
                    result = PresenceEnd::Ended;
                }
            } else if (src == 2) {
                auto c = commands.try_recv();
                if (!c && !commands.ended()) continue;
                step = Step::Continue;
                if (c && std::holds_alternative<HostCmd::Consent>(c->v)) {
                    auto& k = std::get<HostCmd::Consent>(c->v);
                    Msg consent = Msg::Consent{k.request_id, k.allow};
                    if (auto r = co_await send_sink(sink, consent); !r) result = std::unexpected(r.error());
                } else {
                    co_await close_beside_reader(ws.impl());
                    result = PresenceEnd::Stopped;
                }
            }
            if (step == Step::Continue) break;
        }
        if (step == Step::Continue) continue;
        timer.expires_at(next);
        co_await (frames.wait_ready() || commands.wait_ready() ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    drop_socket(ws.impl());
    co_return std::move(*result);
}

template <class S>
asio::awaitable<Result<PresenceEnd>> run_host_presence(std::string url, std::string session, std::string device,
                                                       Sender<EventOf<S>> events, Receiver<HostCmd>& commands,
                                                       SignalTimings t) {
    auto ws = co_await connect_ws(std::move(url), t);
    if (!ws) co_return std::unexpected(ws.error());
    auto strand = ws->impl().strand;
    auto body = presence_body<S>(std::move(*ws), std::move(session), std::move(device), std::move(events), commands, t);
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace rc_net::signal::flows
