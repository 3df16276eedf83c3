// The viewer's connect commands and the reconnect supervisor against a real
// rc-signal on loopback, with the host played by the test through real
// sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/use_future.hpp>
#include <fmt/ranges.h>
#include <rc_net/rtp.hpp>
#include <rc_net/signal.hpp>
#include <rc_net/vp8.hpp>
#include <rc_net/testing.hpp>

#include "app.hpp"
#include "command_call.hpp"
#include "commands.hpp"
#include "script_server.hpp"
#include "ql_test/session_fixture.hpp"
#include "ql_test/session_taps.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"
#include "recording_shell.hpp"
#include "viewer/supervisor.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
using nlohmann::json;
using rc_net::Result;
using rc_net::signal::Negotiated;
using rc_net::test::eventually;
namespace asio = boost::asio;

namespace {

// Records what the page would hear; of the viewer's events only the end of
// a session carries a payload.
struct RecordingShell : ql_test::RecordingShell {
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        if (event != "session-ended") EXPECT_TRUE(payload.is_null()) << event;
        ql_test::RecordingShell::emit(event, payload);
    }
    std::vector<nlohmann::ordered_json> ends() {
        std::vector<nlohmann::ordered_json> out;
        for (auto& [name, payload] : all())
            if (name == "session-ended") out.push_back(payload);
        return out;
    }
};

// The host of own-device connects, played by the test: one presence
// connection whose connect requests wait for the test's consent, and what
// it reported.
struct OwnHost {
    using Event = rc_net::signal::HostEvent;
    rc_net::signal::HostChannels ch = rc_net::signal::make_host_channels();
    std::future<void> presence, reader;
    std::mutex mu;
    std::vector<Event> events;

    ~OwnHost() {
        ch.cmd_tx.close();
        if (presence.valid()) presence.wait_for(10s);
        if (reader.valid()) reader.wait_for(10s);
    }
    // How many reports of kind E came; the id of the nth request and the nth
    // session (from 1).
    template <class E>
    std::size_t count() {
        std::lock_guard lk(mu);
        return std::ranges::count_if(events, [](auto& e) { return std::holds_alternative<E>(e.v); });
    }
    std::string request_id(std::size_t n) {
        std::lock_guard lk(mu);
        for (auto& e : events)
            if (auto* c = std::get_if<Event::IncomingConnect>(&e.v); c && --n == 0) return c->request_id;
        return "";
    }
    std::shared_ptr<rc_net::Session> session(std::size_t n) {
        std::lock_guard lk(mu);
        for (auto& e : events)
            if (auto* c = std::get_if<Event::NewSession>(&e.v); c && --n == 0) return c->session;
        return nullptr;
    }
    bool gone(const std::shared_ptr<rc_net::Session>& s) {
        std::lock_guard lk(mu);
        return std::ranges::any_of(events, [&](auto& e) {
            auto* g = std::get_if<Event::PeerGone>(&e.v);
            return g && g->session == s;
        });
    }
};

// The own host's presence and the reader of its reports.
asio::awaitable<void> serve_own_host(std::string url, std::string token, OwnHost* o) {
    auto events = std::move(o->ch.event_tx);
    auto run = rc_net::signal::run_host_presence(std::move(url), std::move(token), "Desk", events, o->ch.cmd_rx);
    events.reset();
    (void)co_await std::move(run);
}
asio::awaitable<void> read_own_host(OwnHost* o) {
    for (;;) {
        auto next = o->ch.event_rx.recv();
        auto ev = co_await std::move(next);
        if (!ev) co_return;
        std::lock_guard lk(o->mu);
        o->events.push_back(std::move(*ev));
    }
}

class ViewerConnect : public ::testing::Test {
protected:
    // Declared before the runtime: its tasks use them until it is gone.
    rc_test::InProcServer srv;
    RecordingShell shell;
    ql_test::LogLines lines;
    std::optional<OwnHost> own;
    rc_net::test::Runtime rt{4};
    AppHandle h{std::make_shared<App>(), &rt.io(), &shell, nullptr};
    std::vector<std::shared_ptr<rc_net::Session>> hosts;
    int accounts_made = 0;

    ViewerConnect() { ::setenv("RC_SIGNAL_URL", srv.url().c_str(), 1); }
    ~ViewerConnect() override {
        // Stop first so no supervisor redials into a server that is going away.
        rt.run(net_stop(*h.state));
        own.reset();
        for (auto& s : hosts) (void)rt.run(s->close());
        // The runtime waits for the frame pumps' decode threads before it goes.
    }

    std::shared_ptr<ql_test::Waiting> call(std::string cmd, json args) { return ql_test::call(h, cmd, std::move(args)); }

    // The host's half of a share-code rendezvous, running on its own.
    std::future<Result<Negotiated>> host_on(std::string code) {
        return asio::co_spawn(rt.io(), rc_net::signal::host_via_signal(srv.url(), std::move(code)), asio::use_future);
    }
    std::shared_ptr<rc_net::Session> host_session(std::future<Result<Negotiated>>& f, bool wait_open = true) {
        if (f.wait_for(20s) != std::future_status::ready) return nullptr;
        auto r = f.get();
        if (!r) {
            ADD_FAILURE() << "host: " << r.error().message;
            return nullptr;
        }
        hosts.push_back(r->session);
        if (wait_open) rt.run(r->session->wait_open(), 15s);
        return r->session;
    }

    SupervisorSchedule quick() {
        SupervisorSchedule s;
        s.check_period = 100ms;
        s.quiet_limit = 1s;
        s.first_pause = 100ms;
        s.max_pause = 200ms;
        s.attempts = 3;
        s.signal.rendezvous_wait = 1500ms;
        s.observe = lines.sink();
        return s;
    }
    bool logged(std::string_view line) { return lines.has(line); }
    bool logged_within(std::string_view line, std::chrono::milliseconds limit) {
        return eventually([&] { return logged(line); }, limit);
    }
    void forget_lines() { lines.clear(); }
    std::vector<std::string> log_copy() { return lines.copy(); }

    // Two devices of one account: the own host, registered, and this
    // machine signed in. Gives the host's device id and a 2FA code.
    std::pair<std::string, std::string> own_devices() {
        auto n = std::to_string(++accounts_made);
        auto acct = rc_test::seed(srv.accounts(), {{"acct-own" + n, "dev-desk" + n}, {"acct-own" + n, "dev-lap" + n}});
        h.state->auth.with([&](AuthStore& a) { a.session = acct.session.at("dev-lap" + n); });
        own.emplace();
        own->presence = rt.start(serve_own_host(srv.url(), acct.session.at("dev-desk" + n), &*own));
        own->reader = rt.start(read_own_host(&*own));
        EXPECT_TRUE(eventually([&] { return own->count<OwnHost::Event::Registered>() > 0; }, 10s));
        return {"dev-desk" + n, rc_test::current_code(acct.totp_key.at("acct-own" + n))};
    }
    // The own host accepts its `n`th connect request (from 1) once it came.
    bool own_host_accepts(std::size_t n) {
        if (!eventually([&] { return own->count<OwnHost::Event::IncomingConnect>() >= n; }, 10s)) return false;
        rc_net::signal::HostCmd yes{rc_net::signal::HostCmd::Consent{own->request_id(n), true}};
        return rt.run(own->ch.cmd_tx.send(std::move(yes)));
    }
    // The own host's session of its `n`th answered connect, kept until the end.
    std::shared_ptr<rc_net::Session> own_host_session(std::size_t n) {
        if (!eventually([&] { return own->count<OwnHost::Event::NewSession>() >= n; }, 15s)) return nullptr;
        hosts.push_back(own->session(n));
        return hosts.back();
    }
    // An own-device session as connect_my_device leaves it, watched by a
    // supervisor on `sch`.
    std::shared_ptr<rc_net::Session> device_supervised(SupervisorSchedule sch, std::shared_ptr<rc_net::Session>& host) {
        auto [target, code] = own_devices();
        auto lap = h.state->auth.with([](AuthStore& a) { return *a.session; });
        auto f = rt.start(rc_net::signal::connect_to_device(srv.url(), lap, "Lap", target, code, std::nullopt));
        EXPECT_TRUE(own_host_accepts(1));
        host = own_host_session(1);
        if (f.wait_for(20s) != std::future_status::ready || !host) return nullptr;
        auto got = f.get();
        EXPECT_TRUE(got) << got.error().message;
        if (!got) return nullptr;
        rt.run(got->session->wait_open(), 15s);
        h.state->device_ticket.set(got->ticket);
        h.state->device_ws.set(std::make_shared<rc_net::signal::DeviceWsGuard>(std::move(got->guard)));
        h.state->reconnect.set(ReconnectSpec{ReconnectSpec::Device{target, code}});
        rt.run(host->wait_open(), 15s);
        return watched(got->session, *host, std::move(sch));
    }
    // The viewer session made current and supervised on `sch`; its host has
    // sent one heartbeat, so it dies as a quiet one soon after its host.
    std::shared_ptr<rc_net::Session> watched(std::shared_ptr<rc_net::Session> v, rc_net::Session& host,
                                             SupervisorSchedule sch) {
        h.state->session.set(v);
        spawn_viewer_supervisor(h, v, std::move(sch));
        EXPECT_TRUE(rt.run(host.send_meta(R"({"t":"hb"})")));
        EXPECT_TRUE(eventually([&] { return v->stats().dc_received > 0; }, 5s)) << "the heartbeat did not arrive";
        return v;
    }

    // A code session as viewer_connect_signal leaves it, watched by a
    // supervisor on `sch`; the host has sent one heartbeat.
    std::shared_ptr<rc_net::Session> supervised(const std::string& code, SupervisorSchedule sch,
                                                std::shared_ptr<rc_net::Session>& host) {
        auto hf = host_on(code);
        auto viewer = rt.run(rc_net::signal::viewer_via_signal(srv.url(), code));
        EXPECT_TRUE(viewer) << viewer.error().message;
        host = host_session(hf);
        if (!viewer || !host) return nullptr;
        rt.run(viewer->session->wait_open(), 15s);
        h.state->reconnect.set(ReconnectSpec{ReconnectSpec::Code{code}});
        return watched(viewer->session, *host, std::move(sch));
    }
};

// What ends a redial loop from outside, and the line it leaves.
struct Overtaken {
    const char* name;
    bool newer_connect;  // else net_stop
    const char* line;
};
constexpr Overtaken overtaken[] = {
    {"stop", false, "[reconnect] cancelled (user stopped)"},
    {"newer", true, "[reconnect] a newer session took over - standing down"},
};

std::optional<std::string> reconnect_code(App& app) {
    auto r = app.reconnect.get();
    if (!r) return std::nullopt;
    auto* c = std::get_if<ReconnectSpec::Code>(&r->target);
    return c ? std::optional(c->code) : std::nullopt;
}

}  // namespace

TEST_F(ViewerConnect, manual_answer_installs_the_session_and_clears_the_redial_target) {
    auto& app = *h.state;
    app.reconnect.set(ReconnectSpec{ReconnectSpec::Code{"OLD123"}});

    // Bad input answers an error and changes nothing.
    EXPECT_EQ(call("viewer_connect", {{"frames", nullptr}})->get(),
              "error: invalid args `offer` for command `viewer_connect`: command viewer_connect missing required key offer");
    EXPECT_TRUE(call("viewer_connect", {{"offer", "not an offer"}, {"frames", nullptr}})->get().starts_with("error: "));
    EXPECT_EQ(reconnect_code(app), "OLD123");
    EXPECT_EQ(app.session.get(), nullptr);

    auto offer = rt.run(rc_net::Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    // The previous session's last picture, which the new one must not show.
    {
        std::lock_guard lk(app.frame_slot->mutex);
        app.frame_slot->jpeg = std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xd9};
    }
    // "frames" is optional: the page always sends it, nothing uses it.
    auto reply = call("viewer_connect", {{"offer", offer->sdp}});
    auto got = json::parse(reply->get(), nullptr, false);
    ASSERT_TRUE(got.is_string()) << reply->get();
    auto applied = rt.run(offer->session->set_answer(got.get<std::string>()));
    ASSERT_TRUE(applied) << applied.error().message;
    rt.run(offer->session->wait_open(), 15s);

    auto viewer = app.session.get();
    ASSERT_NE(viewer, nullptr);
    rt.run(viewer->wait_open(), 15s);
    EXPECT_FALSE(app.reconnect.get().has_value());
    EXPECT_FALSE(app.cancel.with([](auto& c) { return c.has_value(); }));
    EXPECT_TRUE(shell.seen().empty());
    std::lock_guard lk(app.frame_slot->mutex);
    EXPECT_FALSE(app.frame_slot->jpeg.has_value()) << "the old session's picture is still there";
}

TEST_F(ViewerConnect, share_code_pairs_with_the_trimmed_code_and_a_second_connect_cancels_the_first) {
    auto& app = *h.state;
    // A rendezvous failure is passed on and leaves the redial target alone.
    app.reconnect.set(ReconnectSpec{ReconnectSpec::Code{"OLD123"}});
    EXPECT_EQ(call("viewer_connect_signal", {{"code", "  "}, {"frames", json::object()}})->get(),
              "error: signaling error: invalid share code");
    EXPECT_EQ(reconnect_code(app), "OLD123");

    auto first = call("viewer_connect_signal", {{"code", "NOHOST"}, {"frames", nullptr}});
    ASSERT_TRUE(eventually([&] { return srv.stats().waiting == 1; }, 10s));
    EXPECT_NE(first->answer.wait_for(0s), std::future_status::ready) << first->get();

    auto hf = host_on("ABC123");
    auto second = call("viewer_connect_signal", {{"code", " ABC123\n"}, {"frames", nullptr}});
    EXPECT_EQ(first->get(), "error: cancelled");
    EXPECT_EQ(second->get(), "null");
    auto host = host_session(hf);
    ASSERT_NE(host, nullptr);

    EXPECT_EQ(reconnect_code(app), "ABC123");
    EXPECT_FALSE(app.cancel.with([](auto& c) { return c.has_value(); })) << "the finished rendezvous leaves its one-shot behind";
    auto viewer = app.session.get();
    ASSERT_NE(viewer, nullptr);
    rt.run(viewer->wait_open(), 15s);
    EXPECT_FALSE(viewer->is_closed());
}

TEST_F(ViewerConnect, a_redial_that_keeps_failing_gives_up_after_every_attempt) {
    struct Case {
        const char* name;
        ReconnectSpec target;
        const char* failure;
    };
    const Case cases[] = {
        {"code, host gone", {ReconnectSpec::Code{"GONE01"}}, "timed out waiting for the host's offer"},
        {"own device, not signed in", {ReconnectSpec::Device{"dev-1", "123456"}}, "not signed in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_lines();
        auto events_before = shell.seen().size();
        std::shared_ptr<rc_net::Session> host;
        auto viewer = supervised(c.name[0] == 'c' ? "GONE01" : "DEV001", quick(), host);
        ASSERT_NE(viewer, nullptr);
        h.state->reconnect.set(c.target);
        rt.run(rc_net::test::vanish(*host));

        ASSERT_TRUE(logged_within("[reconnect] gave up after 3 attempts", 20s)) << fmt::format("{}", log_copy());
        auto events = shell.seen();
        EXPECT_EQ(std::vector<std::string>(events.begin() + events_before, events.end()),
                  (std::vector<std::string>{"link-lost", "reconnect-gave-up"}));
        for (int n = 1; n <= 3; ++n) {
            EXPECT_TRUE(logged(fmt::format("[reconnect] attempt {}", n)));
            EXPECT_TRUE(logged(fmt::format("[reconnect] attempt {} failed: {}", n, c.failure)));
        }
        EXPECT_FALSE(logged("[reconnect] attempt 4"));
        EXPECT_TRUE(viewer->is_closed());
        EXPECT_TRUE(h.state->reconnect.get().has_value()) << "the supervisor never clears the target";
        rt.run(net_stop(*h.state));
    }
}

TEST_F(ViewerConnect, a_refusal_naming_the_session_asks_the_user_after_one_attempt) {
    // The server the redial reaches refuses in its own letter case.
    rc_test::ScriptServer refusing([](rc_test::ServerWs& ws) -> asio::awaitable<void> {
        (void)co_await rc_test::ScriptServer::read_text(ws);
        co_await rc_test::ScriptServer::write_text(ws, R"({"type":"error","reason":"Invalid Session"})");
        co_await rc_test::ScriptServer::drain(ws);
    });
    std::shared_ptr<rc_net::Session> host;
    auto viewer = supervised("AUTH01", quick(), host);
    ASSERT_NE(viewer, nullptr);
    ::setenv("RC_SIGNAL_URL", refusing.url().c_str(), 1);
    rt.run(rc_net::test::vanish(*host));

    ASSERT_TRUE(logged_within("[reconnect] auth rejected - asking the user to re-verify", 10s))
        << fmt::format("{}", log_copy());
    EXPECT_TRUE(logged("[reconnect] attempt 1 failed: signaling error: Invalid Session"));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(logged("[reconnect] attempt 2"));
    EXPECT_EQ(shell.seen(), (std::vector<std::string>{"link-lost", "reconnect-needs-auth"}));
}

TEST_F(ViewerConnect, a_silent_open_session_is_closed_as_a_zombie_and_restored_when_the_host_returns) {
    std::shared_ptr<rc_net::Session> host;
    auto viewer = supervised("BACK01", quick(), host);
    ASSERT_NE(viewer, nullptr);
    // Some video first: the host then goes silent on both video and data
    // channel while its transport stays up.
    rc_net::test::Vp8Source src;
    rc_net::test::send_frames_until(rt, *host, src, [&] { return viewer->stats().pkts > 0; });
    ASSERT_GT(viewer->stats().pkts, 0u);

    ASSERT_TRUE(logged_within("[reconnect] video quiet 1s with an open pc - closing the zombie transport", 10s));
    auto hf = host_on("BACK01");
    ASSERT_TRUE(logged_within("[reconnect] restored on attempt 1", 15s)) << fmt::format("{}", log_copy());
    auto host2 = host_session(hf);
    ASSERT_NE(host2, nullptr);

    EXPECT_TRUE(viewer->is_closed());
    auto now = h.state->session.get();
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, viewer);
    rt.run(now->wait_open(), 15s);
    EXPECT_TRUE(logged("[reconnect] session died - auto-reconnect engaged"));
    EXPECT_EQ(shell.seen(), (std::vector<std::string>{"link-lost", "link-restored"}));
    EXPECT_EQ(reconnect_code(*h.state), "BACK01");

    // The new session has a supervisor of its own: its death is seen too.
    ASSERT_TRUE(rt.run(host2->send_meta(R"({"t":"hb"})")));
    ASSERT_TRUE(eventually([&] { return now->stats().dc_received > 0; }, 5s));
    rt.run(rc_net::test::vanish(*host2));
    EXPECT_TRUE(eventually([&] { return shell.seen().size() == 3; }, 10s));
    EXPECT_EQ(shell.seen().back(), "link-lost");
}

// The host's Disconnect is final, by code and to an own device alike: the
// viewer's session ends at once, nothing is redialled, the page is told.
TEST_F(ViewerConnect, a_session_the_host_ended_is_not_redialled) {
    for (const bool device : {false, true}) {
        SCOPED_TRACE(device ? "own device" : "code");
        rt.run(net_stop(*h.state));
        forget_lines();
        auto events_before = shell.seen().size();
        std::shared_ptr<rc_net::Session> host;
        auto viewer = device ? device_supervised(quick(), host) : supervised("BYE001", quick(), host);
        ASSERT_NE(viewer, nullptr);
        (void)rt.run(host->close());

        ASSERT_TRUE(logged_within("[reconnect] the host ended the session - not redialling", 8s))
            << fmt::format("{}", log_copy());
        EXPECT_TRUE(viewer->ended_by_peer());
        ASSERT_TRUE(eventually([&] { return shell.seen().size() > events_before; }, 5s));
        auto events = shell.seen();
        EXPECT_EQ(std::vector<std::string>(events.begin() + events_before, events.end()),
                  (std::vector<std::string>{"session-ended"}));
        EXPECT_EQ(shell.ends().back(), (nlohmann::ordered_json{{"reason", "host-ended"}, {"connected", true}}));
        EXPECT_EQ(h.state->session.get(), nullptr);
        EXPECT_FALSE(h.state->reconnect.get().has_value());
        EXPECT_EQ(h.state->device_ws.get(), nullptr);
        // Long enough for a first redial to have begun.
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(logged("[reconnect] attempt 1")) << fmt::format("{}", log_copy());
        EXPECT_FALSE(logged("[reconnect] session died - auto-reconnect engaged"));
    }
}

TEST_F(ViewerConnect, a_manual_session_that_ends_tells_the_page_why) {
    auto offer = rt.run(rc_net::Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    auto reply = call("viewer_connect", {{"offer", offer->sdp}, {"frames", nullptr}});
    auto got = json::parse(reply->get(), nullptr, false);
    ASSERT_TRUE(got.is_string()) << reply->get();
    ASSERT_TRUE(rt.run(offer->session->set_answer(got.get<std::string>())));
    rt.run(offer->session->wait_open(), 15s);
    auto viewer = h.state->session.get();
    ASSERT_NE(viewer, nullptr);
    rt.run(viewer->wait_open(), 15s);

    (void)rt.run(offer->session->close());
    ASSERT_TRUE(eventually([&] { return !shell.ends().empty(); }, 8s));
    EXPECT_EQ(shell.ends().back(), (nlohmann::ordered_json{{"reason", "host-ended"}, {"connected", true}}));
    EXPECT_EQ(h.state->session.get(), nullptr);
    EXPECT_TRUE(viewer->is_closed());
}

TEST_F(ViewerConnect, a_redial_whose_new_link_never_opens_is_a_failed_attempt) {
    auto sch = quick();
    sch.attempts = 1;
    sch.open_wait = 1s;
    sch.signal.rendezvous_wait = 10s;
    std::shared_ptr<rc_net::Session> host;
    auto viewer = supervised("DARK01", sch, host);
    ASSERT_NE(viewer, nullptr);
    rt.run(rc_net::test::vanish(*host));
    ASSERT_TRUE(logged_within("[reconnect] attempt 1", 15s));
    // The host answers the redial and is gone before the link can come up.
    auto hf = host_on("DARK01");
    auto host2 = host_session(hf, false);
    ASSERT_NE(host2, nullptr);
    (void)rt.run(host2->close());

    ASSERT_TRUE(logged_within("[reconnect] gave up after 1 attempts", 15s)) << fmt::format("{}", log_copy());
    EXPECT_TRUE(logged("[reconnect] attempt 1 failed: the new link did not open within 1 s")) << fmt::format("{}", log_copy());
    EXPECT_FALSE(logged("[reconnect] restored on attempt 1"));
    EXPECT_EQ(shell.seen(), (std::vector<std::string>{"link-lost", "reconnect-gave-up"}));
    EXPECT_EQ(h.state->session.get(), viewer) << "nothing was installed";
}

TEST_F(ViewerConnect, heartbeats_without_video_keep_a_still_screen_alive) {
    std::shared_ptr<rc_net::Session> host;
    auto viewer = supervised("STILL1", quick(), host);
    ASSERT_NE(viewer, nullptr);
    // Three quiet limits' worth of heartbeats and not a single video packet.
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(rt.run(host->send_meta(R"({"t":"hb"})")));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(viewer->stats().pkts, 0u);
    EXPECT_GT(viewer->stats().dc_received, 10u);
    EXPECT_FALSE(viewer->is_closed());
    EXPECT_TRUE(log_copy().empty()) << fmt::format("{}", log_copy());
    EXPECT_TRUE(shell.seen().empty());

    // Stopping a live session: the supervisor finds it gone and says nothing.
    rt.run(net_stop(*h.state));
    EXPECT_TRUE(viewer->is_closed());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(log_copy().empty()) << fmt::format("{}", log_copy());
    EXPECT_TRUE(shell.seen().empty());
}

// RTP that keeps coming while no frame of it ever comes whole is a frozen
// picture, whatever the heartbeats say.
TEST_F(ViewerConnect, video_that_never_comes_whole_is_a_zombie_though_heartbeats_go_on) {
    // As supervised() leaves it, with the viewer's frames taken as the pump takes them.
    auto hf = host_on("FROZE1");
    auto v = rt.run(rc_net::signal::viewer_via_signal(srv.url(), "FROZE1"));
    ASSERT_TRUE(v) << v.error().message;
    auto host = host_session(hf);
    ASSERT_NE(host, nullptr);
    rt.run(v->session->wait_open(), 15s);
    h.state->reconnect.set(ReconnectSpec{ReconnectSpec::Code{"FROZE1"}});
    auto viewer = watched(v->session, *host, quick());
    rc_net::test::Vp8Source src(640, 400, 3000);
    rc_net::test::send_frames_until(rt, *host, src, [&] {
        while (v->incoming.try_recv()) {}
        return viewer->stats().frames > 0;
    });
    ASSERT_GT(viewer->stats().frames, 0u);
    {
        // Every frame loses its first packet for good: the rest still arrives.
        rc_net::test::RtpTap tap(*host, [](std::span<const uint8_t> pkt) {
            auto v = rc_net::parse_rtp(pkt);
            if (!v || v->payload_type != 96) return false;
            auto d = rc_net::parse_vp8_descriptor(v->payload);
            return !d || !d->frame_start();
        });
        const auto frames = viewer->stats().frames;
        const auto pkts = viewer->stats().pkts;
        for (int i = 0; i < 150 && !viewer->is_closed(); ++i) {
            (void)rt.run(host->send_video(src.next(), 33ms));
            (void)rt.run(host->send_meta(R"({"t":"hb"})"));
            while (v->incoming.try_recv()) {}
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(viewer->stats().pkts, pkts) << "no RTP reached the viewer";
        EXPECT_EQ(viewer->stats().frames, frames);
    }
    EXPECT_TRUE(logged("[reconnect] video quiet 1s with an open pc - closing the zombie transport"))
        << fmt::format("{}", log_copy());
    EXPECT_TRUE(viewer->is_closed());
    rt.run(net_stop(*h.state));
}

TEST_F(ViewerConnect, stopping_while_a_redial_is_under_way_installs_nothing) {
    auto sch = quick();
    sch.signal.rendezvous_wait = 10s;
    std::shared_ptr<rc_net::Session> host;
    auto viewer = supervised("STOP01", sch, host);
    ASSERT_NE(viewer, nullptr);
    rt.run(rc_net::test::vanish(*host));
    ASSERT_TRUE(logged_within("[reconnect] attempt 1", 15s));

    rt.run(net_stop(*h.state));
    // The host returns on the same code, so the redial under way completes.
    auto hf = host_on("STOP01");
    auto host2 = host_session(hf, false);
    ASSERT_NE(host2, nullptr);
    ASSERT_TRUE(logged_within("[reconnect] cancelled (user stopped)", 10s)) << fmt::format("{}", log_copy());

    EXPECT_EQ(h.state->session.get(), nullptr);
    // The session it made was closed: its host sees the viewer leave.
    EXPECT_TRUE(eventually([&] { return host2->is_closed(); }, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(h.state->session.get(), nullptr);
    EXPECT_EQ(shell.seen(), (std::vector<std::string>{"link-lost"}));
    EXPECT_FALSE(logged("[reconnect] restored on attempt 1"));
}

TEST_F(ViewerConnect, stop_and_a_newer_connect_during_the_pauses_end_the_loop) {
    for (const auto& c : overtaken) {
        SCOPED_TRACE(c.name);
        forget_lines();
        auto sch = quick();
        sch.first_pause = 3s;
        std::shared_ptr<rc_net::Session> host;
        auto code = fmt::format("PAUSE{}", c.newer_connect ? 2 : 1);
        auto viewer = supervised(code, sch, host);
        ASSERT_NE(viewer, nullptr);
        auto events_before = shell.seen().size();
        rt.run(rc_net::test::vanish(*host));
        ASSERT_TRUE(logged_within("[reconnect] session died - auto-reconnect engaged", 15s));

        if (c.newer_connect) {
            auto hf = host_on("NEWER1");
            EXPECT_EQ(call("viewer_connect_signal", {{"code", "NEWER1"}, {"frames", nullptr}})->get(), "null");
            ASSERT_NE(host_session(hf), nullptr);
        } else {
            rt.run(net_stop(*h.state));
        }
        ASSERT_TRUE(logged_within(c.line, 10s)) << fmt::format("{}", log_copy());
        EXPECT_FALSE(logged("[reconnect] attempt 1"));
        auto events = shell.seen();
        EXPECT_EQ(std::vector<std::string>(events.begin() + events_before, events.end()),
                  (std::vector<std::string>{"link-lost"}));
        if (c.newer_connect) {
            auto now = h.state->session.get();
            ASSERT_NE(now, nullptr);
            EXPECT_NE(now, viewer);
            EXPECT_EQ(reconnect_code(*h.state), "NEWER1");
        } else {
            EXPECT_EQ(h.state->session.get(), nullptr);
        }
        rt.run(net_stop(*h.state));
    }
}

TEST_F(ViewerConnect, an_own_device_redial_that_finds_itself_overtaken_keeps_neither_its_socket_nor_its_ticket) {
    for (const auto& c : overtaken) {
        SCOPED_TRACE(c.name);
        // A fresh machine and host each round.
        rt.run(net_stop(*h.state));
        own.reset();
        forget_lines();
        auto sch = quick();
        sch.signal.rendezvous_wait = 10s;
        std::shared_ptr<rc_net::Session> host;
        auto viewer = device_supervised(sch, host);
        ASSERT_NE(viewer, nullptr);
        auto target = std::get<ReconnectSpec::Device>(h.state->reconnect.get()->target).target;
        rt.run(rc_net::test::vanish(*host));
        // The redial asks the host, which waits with its consent.
        ASSERT_TRUE(eventually([&] { return own->count<OwnHost::Event::IncomingConnect>() == 2; }, 15s))
            << fmt::format("{}", log_copy());

        std::shared_ptr<rc_net::signal::DeviceWsGuard> newer_ws;
        std::shared_ptr<rc_net::Session> newer;
        std::optional<std::string> newer_ticket;
        if (c.newer_connect) {
            // Paired by the first connect's ticket: no code needed.
            auto connecting = call("connect_my_device", {{"target", target}, {"totp", ""}, {"frames", nullptr}});
            ASSERT_TRUE(own_host_accepts(3));
            ASSERT_EQ(connecting->get(), "null");
            ASSERT_NE(own_host_session(2), nullptr);
            newer_ws = h.state->device_ws.get();
            newer = h.state->session.get();
            newer_ticket = h.state->device_ticket.get();
            ASSERT_NE(newer_ws, nullptr);
            ASSERT_TRUE(newer_ticket.has_value());
        } else {
            rt.run(net_stop(*h.state));
        }
        // Now the redial completes: the host answers it.
        ASSERT_TRUE(own_host_accepts(2));
        auto redialled = own_host_session(c.newer_connect ? 3 : 2);
        ASSERT_NE(redialled, nullptr);
        ASSERT_TRUE(logged_within(c.line, 20s)) << fmt::format("{}", log_copy());

        // Its socket closed: the server tells the host that its viewer left.
        EXPECT_TRUE(eventually([&] { return own->gone(redialled); }, 10s)) << "the redial's socket stayed open";
        EXPECT_EQ(h.state->device_ws.get(), newer_ws);
        EXPECT_EQ(h.state->session.get(), newer);
        EXPECT_EQ(h.state->device_ticket.get(), newer_ticket);
        EXPECT_FALSE(logged("[reconnect] restored on attempt 1"));
    }
}
