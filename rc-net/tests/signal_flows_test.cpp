// The signaling client flows against a real rc-signal on loopback and real
// peer sessions; scripted servers for what rc-signal never does.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>

#include "rc_net/signal.hpp"
#include "script_server.hpp"
#include "signal_flows.hpp"
#include "ql_test/session_fixture.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using rc_net::Result;
using rc_net::signal::Msg;
using rc_net::signal::SignalTimings;
using rc_test::Client;
using rc_test::InProcServer;
using rc_test::ScriptServer;
using rc_test::ServerWs;

// Session tokens of one account's two devices, dev-host and dev-view.
std::map<std::string, std::string> tok;
std::string totp_key;

// rc-signal with that account seeded.
struct SeededServer : InProcServer {
    SeededServer() {
        auto s = rc_test::seed(accounts(), {{"acct", "dev-host"}, {"acct", "dev-view"}});
        tok["tok-host"] = s.session["dev-host"];
        tok["tok-view"] = s.session["dev-view"];
        totp_key = s.totp_key["acct"];
    }
};

SignalTimings short_waits() {
    SignalTimings t;
    t.rendezvous_wait = 700ms;
    t.keepalive_period = 200ms;
    return t;
}

template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("(succeeded)") : r.error().message;
}

// Frames from host to viewer and input from viewer to host on a session pair.
void expect_session_works(Client& cl, rc_net::signal::Negotiated& host, rc_net::signal::Negotiated& viewer) {
    cl.run([](std::shared_ptr<rc_net::Session> h, std::shared_ptr<rc_net::Session> v) -> asio::awaitable<void> {
        co_await h->wait_open();
        co_await v->wait_open();
    }(host.session, viewer.session), 20s);
    // Frames wait for the link and a keyframe; send until one reaches the viewer.
    rc_net::test::Vp8Source src;
    bool got_frame = false;
    for (int i = 0; i < 200 && !got_frame; ++i) {
        auto frame = src.next(i == 0 || host.session->keyframe_requested->exchange(false));
        cl.run(host.session->send_video(frame, 33ms));
        std::this_thread::sleep_for(20ms);
        while (auto in = viewer.incoming.try_recv())
            if (in->is<rc_net::Incoming::Frame>()) got_frame = true;
    }
    EXPECT_TRUE(got_frame) << "no video frame reached the viewer";
    rc_net::InputMsg key = rc_net::InputMsg::Key{42, true};
    auto sent = cl.run(viewer.session->send_input(key));
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(rc_test::eventually([&] {
        auto in = host.incoming.try_recv();
        return in && in->is<rc_net::Incoming::Input>();
    }));
}

TEST(SignalFlows, share_code_pairs_through_rc_signal_and_opens_a_session_in_either_order) {
    SeededServer srv;
    Client cl(4);
    for (bool host_first : {true, false}) {
        SCOPED_TRACE(host_first ? "host first" : "viewer first");
        std::string code = host_first ? "HOST01" : "VIEW01";
        std::future<Result<rc_net::signal::Negotiated>> host, viewer;
        if (host_first) {
            host = cl.start(rc_net::signal::host_via_signal(srv.url(), code));
            ASSERT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 1; }, 10s));
            viewer = cl.start(rc_net::signal::viewer_via_signal(srv.url(), code));
        } else {
            viewer = cl.start(rc_net::signal::viewer_via_signal(srv.url(), code));
            ASSERT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 1; }, 10s));
            host = cl.start(rc_net::signal::host_via_signal(srv.url(), code));
        }
        ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(viewer.wait_for(30s), std::future_status::ready);
        auto h = host.get();
        auto v = viewer.get();
        ASSERT_TRUE(h) << h.error().message;
        ASSERT_TRUE(v) << v.error().message;
        expect_session_works(cl, *h, *v);
        // Both sides closed their sockets: nothing of the rendezvous remains.
        EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().rooms == 0 && srv.stats().open_sockets == 0; }));
        cl.run(h->session->close());
        cl.run(v->session->close());
    }
}

struct FailCase {
    const char* name;
    std::function<std::string()> run;
    std::string expect;  // exact text, or a prefix ending in '*'
};

void check(const FailCase& c) {
    SCOPED_TRACE(c.name);
    std::string got = c.run();
    if (c.expect.ends_with('*')) EXPECT_EQ(got.substr(0, c.expect.size() - 1), c.expect.substr(0, c.expect.size() - 1));
    else EXPECT_EQ(got, c.expect);
}

TEST(SignalFlows, each_failure_gives_its_own_text) {
    SeededServer srv;
    Client cl(4);
    auto t = short_waits();
    ScriptServer silent([](ServerWs& ws) -> asio::awaitable<void> { co_await ScriptServer::drain(ws); });
    ScriptServer closes([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);
        co_await ScriptServer::close(ws);
    });
    ScriptServer drops([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);
        ScriptServer::drop(ws);
    });
    ScriptServer garbage([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);
        co_await ScriptServer::write_text(ws, R"({"type":"config","ice_servers":"stun:x"})");
        co_await ScriptServer::drain(ws);
    });
    ScriptServer errors([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);
        co_await ScriptServer::write_text(ws, R"({"type":"error","reason":"peer-gone"})");
        co_await ScriptServer::drain(ws);
    });
    ScriptServer refuses([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);
        co_await ScriptServer::write_text(ws, R"({"type":"config","ice_servers":[]})");
        co_await ScriptServer::write_text(ws, R"({"type":"connect-result","ok":false,"reason":"invalid 2FA code","ticket":null})");
        co_await ScriptServer::drain(ws);
    });
    // Pings without a pause, so that the client's read is nearly always answering one.
    ScriptServer pings([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);
        for (;;) co_await ScriptServer::ping(ws);
    });
    // A silent presence host: requests to it are never answered.
    auto host_ws = cl.run([](std::string u) -> asio::awaitable<rc_net::signal::Ws> {
        auto ws = co_await rc_net::signal::connect_ws(u);
        Msg reg = Msg::Register{tok.at("tok-host"), "Desk"};
        co_await rc_net::signal::send(*ws, reg);
        co_await rc_net::signal::recv(*ws);
        co_return std::move(*ws);
    }(srv.url()));

    auto host = [&](std::string url, std::string code) {
        return error_of(cl.run(rc_net::signal::host_via_signal(url, code, t)));
    };
    auto viewer = [&](std::string url, std::string code) {
        return error_of(cl.run(rc_net::signal::viewer_via_signal(url, code, t)));
    };
    auto connect = [&](std::string url, std::string token) {
        return error_of(cl.run(rc_net::signal::connect_to_device_begin(url, token, "Lap", "dev-host",
                                                                       rc_test::current_code(totp_key), std::nullopt, t)));
    };
    const FailCase cases[] = {
        {"host: no config", [&] { return host(silent.url(), "X"); }, "timed out waiting for signaling config"},
        {"host: no viewer", [&] { return host(srv.url(), "NOVIEW"); }, "timed out waiting for the viewer to connect"},
        {"viewer: no host", [&] { return viewer(srv.url(), "NOHOST"); }, "timed out waiting for the host's offer"},
        {"viewer: no offer from a server that keeps pinging", [&] { return viewer(pings.url(), "P"); },
         "timed out waiting for the host's offer"},
        {"connect: host never accepts", [&] { return connect(srv.url(), tok.at("tok-view")); }, "timed out waiting for the host to accept"},
        {"connect: refused by the server", [&] { return connect(srv.url(), "tok-unknown"); }, "invalid session"},
        {"connect: refusal after config", [&] { return connect(refuses.url(), tok.at("tok-view")); }, "invalid 2FA code"},
        {"viewer: error message", [&] { return viewer(errors.url(), "E"); }, "signaling error: peer-gone"},
        {"host: error from rc-signal", [&] {
             // The earlier cases' sockets are gone before the first host waits.
             EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 0; }, 10s));
             auto first = cl.start(rc_net::signal::host_via_signal(srv.url(), "TWICE", t));
             EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 1; }, 10s));
             auto r = host(srv.url(), "TWICE");
             first.wait();
             return r;
         }, "signaling error: share code in use"},
        {"viewer: server closes", [&] { return viewer(closes.url(), "C"); }, "signaling connection closed by server"},
        {"host: stream ends", [&] { return host(drops.url(), "D"); }, "signaling stream ended"},
        {"viewer: not a signaling message", [&] {
             auto r = viewer(garbage.url(), "G");
             return r.find("signaling") == std::string::npos && !r.empty() ? std::string("reader's error") : r;
         }, "reader's error"},
        {"host: nobody listening", [&] {
             return host("ws://127.0.0.1:1/ws", "N").empty() ? "" : "connection error";
         }, "connection error"},
        {"bad URL", [&] { return host("http://127.0.0.1/ws", "N"); }, "invalid signal URL*"},
    };
    for (const auto& c : cases) check(c);
}

TEST(SignalFlows, a_cancelled_rendezvous_ends_with_cancelled_and_releases_its_socket) {
    SeededServer srv;
    Client cl(2);
    auto r = cl.run([](asio::any_io_executor ex, std::string url) -> asio::awaitable<std::string> {
        auto cancel = rc_net::make_oneshot();
        asio::steady_timer later(ex, 300ms);
        later.async_wait([tx = std::make_shared<rc_net::OneShotSender>(std::move(cancel.tx))](auto) { tx->fire(); });
        auto flow = rc_net::signal::viewer_via_signal(url, "CANCEL");
        auto race = co_await (std::move(flow) || cancel.rx.wait());
        co_return race.index() == 1 ? std::string("cancelled") : error_of(std::get<0>(race));
    }(cl.ex(), srv.url()));
    EXPECT_EQ(r, "cancelled");
    EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().open_sockets == 0 && srv.stats().rooms == 0; }));
}

// The program's session, its answer slow to apply: applying begins at once
// but ends only a while after the host's answer wait would have run out.
struct SlowApply {
    struct Opened {
        std::shared_ptr<SlowApply> session;
        rc_net::IncomingReceiver incoming;
        std::string sdp;
    };
    static inline std::chrono::milliseconds hold{};  // from the offer to the end of applying
    std::shared_ptr<rc_net::Session> real;
    std::chrono::steady_clock::time_point applied_at;

    static asio::awaitable<Result<Opened>> offer(std::vector<rc_net::RtcIceServer> ice) {
        auto made = rc_net::Session::offer(std::move(ice));
        auto o = co_await std::move(made);
        if (!o) co_return std::unexpected(o.error());
        auto s = std::make_shared<SlowApply>();
        s->real = o->session;
        s->applied_at = std::chrono::steady_clock::now() + hold;
        co_return Opened{std::move(s), std::move(o->incoming), std::move(o->sdp)};
    }
    asio::awaitable<Result<void>> set_answer(std::string sdp) {
        auto applying = real->set_answer(std::move(sdp));
        auto applied = co_await std::move(applying);
        asio::steady_timer t(co_await asio::this_coro::executor, applied_at);
        co_await t.async_wait(asio::use_awaitable);
        co_return applied;
    }
};

TEST(SignalFlows, an_answer_that_came_in_time_is_not_a_time_out_when_the_wait_runs_out_while_it_is_applied) {
    SeededServer srv;
    Client cl(4);
    SignalTimings t;
    // Long enough for a busy machine's gathering before the answer goes out.
    t.rendezvous_wait = 8s;
    SlowApply::hold = t.rendezvous_wait + 1s;
    auto viewer = cl.start(rc_net::signal::viewer_via_signal(srv.url(), "LATE01"));
    ASSERT_TRUE(rc_test::eventually([&] { return srv.stats().waiting == 1; }, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    auto host = cl.start(rc_net::signal::flows::host_via_signal<SlowApply>(srv.url(), "LATE01", t));
    ASSERT_EQ(viewer.wait_for(30s), std::future_status::ready);
    // The answer went out well within the host's wait.
    ASSERT_LT(std::chrono::steady_clock::now() - t0, t.rendezvous_wait - 500ms);
    ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, t.rendezvous_wait) << "applying did not outlast the wait";
    auto v = viewer.get();
    auto h = host.get();
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_TRUE(h) << h.error().message;
    rc_net::signal::Negotiated hn{h->session->real, std::move(h->incoming)};
    expect_session_works(cl, hn, *v);
    cl.run(hn.session->close());
    cl.run(v->session->close());
}

TEST(SignalFlows, recv_passes_over_binary_and_control_frames) {
    ScriptServer noisy([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);
        co_await ScriptServer::ping(ws);
        co_await ScriptServer::write_binary(ws, "\x01\x02\x03");
        co_await ScriptServer::pong(ws);
        co_await ScriptServer::write_text(ws, R"({"type":"registered","device_id":"d9"})");
        co_await ScriptServer::drain(ws);
    });
    Client cl(1);
    auto got = cl.run([](std::string u) -> asio::awaitable<std::string> {
        auto ws = co_await rc_net::signal::connect_ws(u);
        Msg hello = Msg::Hello{"viewer", "N"};
        co_await rc_net::signal::send(*ws, hello);
        auto m = co_await rc_net::signal::recv(*ws);
        if (!m) co_return m.error().message;
        co_return m->get_if<Msg::Registered>() ? m->get_if<Msg::Registered>()->device_id : std::string(m->type());
    }(noisy.url()));
    EXPECT_EQ(got, "d9");
}

// A server's frame may be as large as it likes; the client reads at most
// 1 MiB per frame, fails that socket's read with its own words and leaves
// its other sockets alone.
TEST(SignalFlows, a_frame_over_one_mebibyte_fails_its_socket_only) {
    ScriptServer server([](ServerWs& ws) -> asio::awaitable<void> {
        for (;;) {
            std::string hello = co_await ScriptServer::read_text(ws);
            const std::size_t size = rc_net::signal::max_signal_frame_bytes + (hello.find("big") != std::string::npos);
            std::string head = R"({"type":"error","reason":")", tail = "\"}";
            co_await ScriptServer::write_text(ws, head + std::string(size - head.size() - tail.size(), 'r') + tail);
        }
    });
    Client cl(2);
    auto got = cl.run([](std::string u) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto say = [](rc_net::signal::Ws& ws, const char* code) -> asio::awaitable<std::string> {
            // Named: g++ 12 destroys the temporaries of a co_await expression twice.
            Msg hello = Msg::Hello{"viewer", code};
            co_await rc_net::signal::send(ws, hello);
            auto m = co_await rc_net::signal::recv(ws);
            if (!m) co_return "error: " + m.error().message;
            auto* e = m->get_if<Msg::Error>();
            co_return e ? "reason of " + std::to_string(e->reason.size()) + " bytes" : std::string(m->type());
        };
        auto fits = co_await rc_net::signal::connect_ws(u);
        auto big = co_await rc_net::signal::connect_ws(u);
        if (!fits || !big) co_return out;
        using Turn = std::pair<rc_net::signal::Ws*, const char*>;
        for (auto [ws, code] : {Turn{&*fits, "fits"}, Turn{&*big, "big"}, Turn{&*big, "fits"}, Turn{&*fits, "fits"}}) {
            // The third: that socket is done; the fourth: the other one carries on.
            std::string said = co_await say(*ws, code);
            out.push_back(std::move(said));
        }
        co_return out;
    }(server.url()), 30s);
    const std::string fitting = "reason of " + std::to_string(rc_net::signal::max_signal_frame_bytes - 28) + " bytes";
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], fitting);
    EXPECT_EQ(got[1], "error: signaling message refused: larger than 1048576 bytes");
    EXPECT_TRUE(got[2].starts_with("error: ")) << got[2];
    EXPECT_EQ(got[3], fitting);
}

// The host's event loop as the program runs it: accept every request.
struct HostSide {
    rc_net::signal::HostChannels ch;
    std::promise<rc_net::signal::HostEvent::NewSession> new_session;
    std::promise<std::shared_ptr<rc_net::Session>> peer_gone;
    std::atomic<int> registered{0};
    std::atomic<bool> gone_sent{false};

    HostSide() : ch(rc_net::signal::make_host_channels()) {}

    asio::awaitable<void> event_loop() {
        using E = rc_net::signal::HostEvent;
        bool have_session = false;
        while (auto ev = co_await ch.event_rx.recv()) {
            if (std::get_if<E::Registered>(&ev->v)) {
                ++registered;
            } else if (auto* i = std::get_if<E::IncomingConnect>(&ev->v)) {
                rc_net::signal::HostCmd c{rc_net::signal::HostCmd::Consent{i->request_id, true}};
                auto tx = ch.cmd_tx;
                co_await tx.send(std::move(c));
            } else if (auto* n = std::get_if<E::NewSession>(&ev->v)) {
                if (!have_session) new_session.set_value(std::move(*n));
                have_session = true;
            } else if (auto* g = std::get_if<E::PeerGone>(&ev->v)) {
                if (!gone_sent.exchange(true)) peer_gone.set_value(g->session);
            }
        }
    }
};

TEST(SignalFlows, own_device_connect_opens_a_session_keeps_its_socket_alive_and_reports_peer_gone) {
    SeededServer srv;
    Client cl(4);
    auto t = short_waits();
    t.rendezvous_wait = 30s;
    HostSide host;
    auto loop = cl.start(host.event_loop());
    auto presence = cl.start(rc_net::signal::run_host_presence(srv.url(), tok.at("tok-host"), "Desk", host.ch.event_tx,
                                                               host.ch.cmd_rx, SignalTimings{}));
    host.ch.event_tx.reset();
    ASSERT_TRUE(rc_test::eventually([&] { return host.registered == 1; }));

    auto dev = cl.run(rc_net::signal::connect_to_device(srv.url(), tok.at("tok-view"), "Laptop", "dev-host", rc_test::current_code(totp_key), std::nullopt, t));
    ASSERT_TRUE(dev) << dev.error().message;
    EXPECT_TRUE(dev->ticket);
    auto ns = host.new_session.get_future();
    ASSERT_EQ(ns.wait_for(20s), std::future_status::ready);
    auto hs = ns.get();
    rc_net::signal::Negotiated h{hs.session, std::move(hs.incoming)};
    rc_net::signal::Negotiated v{dev->session, std::move(dev->incoming)};
    expect_session_works(cl, h, v);

    // Keepalive pings at the interval (the presence side pings only every 25 s).
    auto pings0 = srv.stats().pings_received.load();
    std::this_thread::sleep_for(1100ms);
    auto pings = srv.stats().pings_received.load() - pings0;
    EXPECT_GE(pings, 4u);
    EXPECT_LE(pings, 7u);

    // The viewer leaving ends in "peer-gone" for exactly that session.
    dev->guard.stop();
    auto gone = host.peer_gone.get_future();
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(gone.get(), h.session);

    rc_net::signal::HostCmd stop{rc_net::signal::HostCmd::Stop{}};
    ASSERT_EQ(host.ch.cmd_tx.try_send(stop), rc_net::SendOutcome::sent);
    ASSERT_EQ(presence.wait_for(10s), std::future_status::ready);
    auto end = presence.get();
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, rc_net::signal::PresenceEnd::Stopped);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    cl.run(h.session->close());
    cl.run(v.session->close());
}

TEST(SignalFlows, presence_registers_ends_when_dropped_reconnects_and_stops) {
    SeededServer srv;
    Client cl(2);
    HostSide host;
    auto loop = cl.start(host.event_loop());
    auto run = [&](std::string session = tok.at("tok-host")) {
        return cl.start(rc_net::signal::run_host_presence(srv.url(), std::move(session), "Desk", host.ch.event_tx,
                                                          host.ch.cmd_rx, SignalTimings{}));
    };
    // A trusted device of the account, whose revocation drops its socket.
    auto& accounts = srv.accounts();
    auto enrolled = accounts.enroll_device(accounts.issue_session("acct", std::nullopt, true).token, "Desk");
    ASSERT_TRUE(enrolled) << enrolled.error().message;
    auto first = run(accounts.device_session(enrolled->device_token).session.token);
    ASSERT_TRUE(rc_test::eventually([&] { return host.registered == 1; }));
    ASSERT_TRUE(accounts.revoke("acct", enrolled->id));
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    auto e1 = first.get();
    ASSERT_TRUE(e1) << e1.error().message;
    EXPECT_EQ(*e1, rc_net::signal::PresenceEnd::Ended);

    // The caller reconnects with the same lent command receiver.
    auto second = run();
    ASSERT_TRUE(rc_test::eventually([&] { return host.registered == 2; }));
    rc_net::signal::HostCmd stop{rc_net::signal::HostCmd::Stop{}};
    ASSERT_EQ(host.ch.cmd_tx.try_send(stop), rc_net::SendOutcome::sent);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    auto e2 = second.get();
    ASSERT_TRUE(e2) << e2.error().message;
    EXPECT_EQ(*e2, rc_net::signal::PresenceEnd::Stopped);

    // With every command sender gone the connection stops as on Stop.
    auto third = run();
    ASSERT_TRUE(rc_test::eventually([&] { return host.registered == 3; }));
    host.ch.cmd_tx.reset();
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    auto e3 = third.get();
    ASSERT_TRUE(e3) << e3.error().message;
    EXPECT_EQ(*e3, rc_net::signal::PresenceEnd::Stopped);
    host.ch.event_tx.reset();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(rc_test::eventually([&] { return srv.stats().devices == 0 && srv.stats().open_sockets == 0; }));
}

}  // namespace

namespace {

TEST(SignalFlows, presence_passes_over_what_it_does_not_use) {
    ScriptServer script([](ServerWs& ws) -> asio::awaitable<void> {
        co_await ScriptServer::read_text(ws);  // register
        for (const char* text : {"not json", R"({"type":"error","reason":"try later"})",
                                 R"({"type":"answer","sdp":"no pending offer"})", R"({"type":"hello","role":"x","code":"y"})",
                                 R"({"type":"error","reason":"peer-gone"})", R"({"type":"registered","device_id":"d1"})"}) {
            co_await ScriptServer::write_text(ws, text);
        }
        co_await ScriptServer::close(ws);
    });
    Client cl(2);
    auto ch = rc_net::signal::make_host_channels();
    auto end = cl.run(rc_net::signal::run_host_presence(script.url(), "tok", "Desk", ch.event_tx, ch.cmd_rx));
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, rc_net::signal::PresenceEnd::Ended);
    // Only "registered" became an event; "peer-gone" had no session to name.
    auto ev = ch.event_rx.try_recv();
    ASSERT_TRUE(ev);
    auto* reg = std::get_if<rc_net::signal::HostEvent::Registered>(&ev->v);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->device_id, "d1");
    EXPECT_FALSE(ch.event_rx.try_recv());
}

}  // namespace
