// The host pipeline over real sessions in the test network, with the
// synthetic picture source: what a viewer receives, what its requests do,
// and how pipelines end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <rc_codec/vp8.hpp>
#include <rc_net/signal.hpp>

#include "app.hpp"
#include "command_call.hpp"
#include "commands.hpp"
#include "host/host_commands.hpp"
#include "host/host_session.hpp"
#include "recording_shell.hpp"
#include "ql_test/session_fixture.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"

using namespace quorlink_desktop;
using ql_test::call;
using rc_net::Incoming;
using rc_net::InputMsg;
using rc_net::Session;
using rc_net::test::eventually;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// What the viewer side has seen of the host's video.
struct Seen {
    std::mutex mu;
    int frames = 0, keyframes = 0, decode_errors = 0;
    std::uint32_t width = 0, height = 0;
    bool ended = false;
    int keyframes_now() {
        std::lock_guard l(mu);
        return keyframes;
    }
    int frames_now() {
        std::lock_guard l(mu);
        return frames;
    }
    std::pair<std::uint32_t, std::uint32_t> size() {
        std::lock_guard l(mu);
        return {width, height};
    }
};

// Decodes every frame the viewer session receives until its stream ends.
asio::awaitable<void> watch_video(rc_net::IncomingReceiver rx, std::shared_ptr<Seen> seen) {
    auto dec = rc_codec::Vp8Decoder::create();
    for (;;) {
        auto got = co_await rx.recv();
        if (!got) break;
        auto* f = got->get_if<Incoming::Frame>();
        if (!f) continue;
        bool key = !f->bytes.empty() && (f->bytes[0] & 1) == 0;
        auto pic = dec->decode(f->bytes, 2560, 2560);
        std::lock_guard l(seen->mu);
        ++seen->frames;
        if (key) ++seen->keyframes;
        if (pic) {
            seen->width = pic->width;
            seen->height = pic->height;
        } else {
            ++seen->decode_errors;
        }
    }
    std::lock_guard l(seen->mu);
    seen->ended = true;
}

std::shared_ptr<Seen> watch(rc_net::test::Runtime& rt, rc_net::IncomingReceiver rx) {
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(rt.io(), watch_video(std::move(rx), seen), asio::detached);
    return seen;
}

struct Pipeline {
    std::shared_ptr<std::atomic<std::uint64_t>> gen = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> height = std::make_shared<std::atomic<std::uint32_t>>(0);
};

class HostPipeline : public ::testing::Test {
protected:
    // A small synthetic screen, except where the picture's size is the matter:
    // the encoders of a full one crowd a busy machine.
    static void SetUpTestSuite() {
        ::setenv("RC_SYNTH_CAPTURE", "", 1);
        ::setenv("RC_SYNTH_SIZE", "640x400", 1);
    }
    // The pipelines' threads and tasks use the runtime: stop them (a newer
    // generation); the runtime waits for them before it goes.
    void TearDown() override {
        for (auto& g : gens_) g->fetch_add(1);
    }
    std::shared_ptr<std::atomic<std::uint64_t>> track(std::shared_ptr<std::atomic<std::uint64_t>> g) {
        gens_.push_back(g);
        return g;
    }
    rc_net::test::Runtime rt;

private:
    std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> gens_;
};

}  // namespace

TEST(HostMeta, hello_is_json_with_the_build_id_escaped) {
    auto hi = nlohmann::json::parse(host_meta::hello("0.2.17", "linux", R"(abc "q" \ @1)"));
    EXPECT_EQ(hi.dump(), R"({"bld":"abc \"q\" \\ @1","os":"linux","t":"hi","ver":"0.2.17"})");
    EXPECT_EQ(host_meta::hello("1", "linux", "b"), R"({"t":"hi","ver":"1","os":"linux","bld":"b"})");
    EXPECT_EQ(host_meta::heartbeat.size(), 10u);
}

TEST(HostMeta, receive_reports_are_stored_field_by_field) {
    ViewerReport r;
    store_report(r, {29.96f, 3, 40, std::nullopt, std::nullopt});
    EXPECT_EQ(r.fps_x10.load(), 300u);
    EXPECT_EQ(r.lost.load(), 3u);
    EXPECT_EQ(r.jb.load(), 40u);
    EXPECT_EQ(r.link.load(), 0u);  // no "rl": unchanged
    store_report(r, {-1.0f, 0, 0, std::uint8_t{0}, 25u});
    EXPECT_EQ(r.fps_x10.load(), 0u);
    EXPECT_EQ(r.link.load(), 1u);  // direct
    EXPECT_EQ(r.rtt.load(), 25u);
    store_report(r, {1e12f, 0, 0, std::uint8_t{1}, std::nullopt});
    EXPECT_EQ(r.fps_x10.load(), 4294967295u);
    EXPECT_EQ(r.link.load(), 2u);  // relay
    EXPECT_EQ(r.rtt.load(), 25u);
    EXPECT_EQ(r.reports.load(), 3u);
}

TEST(HostMeta, viewer_input_maps_field_for_field_and_requests_are_not_input) {
    auto m = to_injection(InputMsg::Mouse{0.25, 0.75, "down", "right"});
    ASSERT_TRUE(m);
    auto* mouse = std::get_if<host::MouseInput>(&*m);
    ASSERT_TRUE(mouse);
    EXPECT_EQ(mouse->x, 0.25);
    EXPECT_EQ(mouse->y, 0.75);
    EXPECT_EQ(mouse->kind, "down");
    EXPECT_EQ(mouse->button, "right");
    auto k = to_injection(InputMsg::Key{55, true});
    ASSERT_TRUE(k && std::holds_alternative<host::KeyInput>(*k));
    EXPECT_EQ(std::get<host::KeyInput>(*k).code, 55);
    auto s = to_injection(InputMsg::Scroll{-2, 3});
    ASSERT_TRUE(s && std::get<host::ScrollInput>(*s).dy == 3);
    auto t = to_injection(InputMsg::Text{"é😀"});
    ASSERT_TRUE(t && std::get<host::TextInput>(*t).s == "é😀");
    EXPECT_FALSE(to_injection(InputMsg::SetRes{720}));
    EXPECT_FALSE(to_injection(InputMsg::Kf{}));
    EXPECT_FALSE(to_injection(InputMsg::Stats{}));
}

TEST_F(HostPipeline, a_viewer_gets_hello_heartbeats_frames_and_its_requests_are_served) {
    // Rate reports share the data channel with the heartbeats counted below;
    // the loss-based controller sends none while this viewer sends no
    // receive reports.
    ql_test::ScopedEnv cc("RC_CC", "abr");
    ql_test::ScopedEnv full_size("RC_SYNTH_SIZE", std::nullopt);
    auto pair = rc_net::test::connect_pair(rt);
    Pipeline p;
    auto viewer = pair.viewer.session;
    auto seen = watch(rt, std::move(pair.viewer.rx));
    spawn_host_pumps_raw(rt.io().get_executor(), track(p.gen), p.height, pair.host.session, std::move(pair.host.rx));
    EXPECT_EQ(p.gen->load(), 1u);

    // The hello arrives at once; frames decode at the default size,
    // the first one a keyframe.
    ASSERT_TRUE(eventually([&] { return viewer->stats().dc_received >= 1; }, 5s));
    ASSERT_TRUE(eventually([&] { return seen->frames_now() >= 15; }, 10s));
    {
        std::lock_guard l(seen->mu);
        EXPECT_EQ(seen->decode_errors, 0);
        EXPECT_GE(seen->keyframes, 1);
        EXPECT_EQ(seen->width, 1920u);  // the synthetic screen is 16:10
    }

    // "r" changes the capture height; "q" gives a keyframe.
    ASSERT_TRUE(rt.run(viewer->send_input(InputMsg::SetRes{720})));
    EXPECT_TRUE(eventually([&] { return p.height->load() == 720u; }, 5s));
    EXPECT_TRUE(eventually([&] { return seen->size().first == 1280u; }, 10s));
    int before = seen->keyframes_now();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(rt.run(viewer->send_input(InputMsg::Kf{})));
    EXPECT_TRUE(eventually([&] { return seen->keyframes_now() > before; }, 5s));

    // Heartbeats: one every 5 s after the hello (the hello and two by ~11 s).
    auto at_hello = viewer->stats().dc_received;
    std::this_thread::sleep_for(10500ms);
    auto grown = viewer->stats().dc_received - at_hello;
    EXPECT_GE(grown, 2u);
    EXPECT_LE(grown, 3u);

    // The viewer goes away: the host's session closes and the pipeline is reaped.
    (void)rt.run(viewer->close());
    EXPECT_TRUE(eventually([&] { return pair.host.session->is_closed(); }, 20s));
    EXPECT_TRUE(eventually([&] { return p.gen->load() == 2u; }, 5s));
}

TEST_F(HostPipeline, an_old_session_closing_never_stops_a_newer_pipeline) {
    auto first = rc_net::test::connect_pair(rt);
    auto second = rc_net::test::connect_pair(rt);
    Pipeline p;
    auto seen1 = watch(rt, std::move(first.viewer.rx));
    auto seen2 = watch(rt, std::move(second.viewer.rx));
    spawn_host_pumps_raw(rt.io().get_executor(), track(p.gen), p.height, first.host.session, std::move(first.host.rx));
    ASSERT_TRUE(eventually([&] { return seen1->frames_now() >= 3; }, 10s));
    spawn_host_pumps_raw(rt.io().get_executor(), track(p.gen), p.height, second.host.session, std::move(second.host.rx));
    EXPECT_EQ(p.gen->load(), 2u);
    ASSERT_TRUE(eventually([&] { return seen2->frames_now() >= 3; }, 10s));

    // The first pipeline's encode thread stopped on the newer generation.
    int stopped_at = seen1->frames_now();
    (void)rt.run(first.host.session->close());
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(seen1->frames_now(), stopped_at + 3);
    // Its reap found a newer generation and left it alone.
    EXPECT_EQ(p.gen->load(), 2u);
    int n = seen2->frames_now();
    EXPECT_TRUE(eventually([&] { return seen2->frames_now() >= n + 15; }, 10s));
}

TEST_F(HostPipeline, a_session_whose_channel_never_opens_is_reaped_when_it_closes) {
    auto offer = rt.run(Session::offer({}));
    ASSERT_TRUE(offer);
    Pipeline p;
    spawn_host_pumps_raw(rt.io().get_executor(), track(p.gen), p.height, offer->session, std::move(offer->incoming));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(p.gen->load(), 1u);
    (void)rt.run(offer->session->close());
    EXPECT_TRUE(eventually([&] { return p.gen->load() == 2u; }, 5s));
}

// Threads named for webrtcbin's ICE agent: one lives as long as its peer's
// pipeline does.
int ice_threads() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.find(":ice") != std::string::npos;
    }
    return n;
}

// A host that serves all day: what each finished session made of GStreamer
// must be gone once the next one runs.
TEST_F(HostPipeline, sessions_in_a_row_through_one_host_leave_no_pipeline_behind) {
    Pipeline p;
    auto one = [&] {
        auto pair = rc_net::test::connect_pair(rt);
        auto seen = watch(rt, std::move(pair.viewer.rx));
        const auto gen = p.gen->load();
        spawn_host_pumps_raw(rt.io().get_executor(), track(p.gen), p.height, pair.host.session,
                             std::move(pair.host.rx));
        ASSERT_TRUE(eventually([&] { return seen->frames_now() >= 3; }, 15s));
        // As the next session's install does: the old one is closed.
        (void)rt.run(pair.host.session->close());
        (void)rt.run(pair.viewer.session->close());
        ASSERT_TRUE(eventually([&] { return p.gen->load() == gen + 2; }, 10s)) << "the pipeline was not reaped";
    };
    one();
    if (HasFatalFailure()) return;
    const int after_first = ice_threads();
    for (int i = 0; i < 3 && !HasFatalFailure(); ++i) one();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return ice_threads() <= after_first; }, 30s))
        << ice_threads() << " ICE threads alive, " << after_first << " after the first session";
}

// --- the host commands ---

TEST_F(HostPipeline, host_start_and_host_finish_pair_by_hand) {
    AppHandle h{std::make_shared<App>(), &rt.io(), nullptr, nullptr};
    track(h.state->host_gen);
    EXPECT_EQ(call(h, "host_finish", {{"answer", "v=0"}})->get(), "error: no active session");

    auto offer = call(h, "host_start", nlohmann::json::object())->get();
    ASSERT_EQ(offer.rfind("\"v=0", 0), 0u) << offer;
    auto host = h.state->session.get();
    ASSERT_TRUE(host);
    EXPECT_EQ(h.state->host_gen->load(), 1u);

    auto viewer = rt.run(Session::answer(nlohmann::json::parse(offer).get<std::string>(), {}));
    ASSERT_TRUE(viewer);
    auto seen = watch(rt, std::move(viewer->incoming));
    EXPECT_EQ(call(h, "host_finish", {{"answer", "not sdp"}})->get().rfind("error: malformed SDP", 0), 0u);
    EXPECT_EQ(call(h, "host_finish", {{"answer", viewer->sdp}})->get(), "null");
    EXPECT_TRUE(eventually([&] { return seen->frames_now() >= 5; }, 15s));
    EXPECT_EQ(h.state->session.get(), host);
    (void)rt.run(viewer->session->close());
    rt.run(net_stop(*h.state));
}

TEST_F(HostPipeline, host_finish_fails_and_ends_the_session_when_the_viewers_link_never_opens) {
    AppHandle h{std::make_shared<App>(), &rt.io(), nullptr, nullptr};
    track(h.state->host_gen);
    auto offer = call(h, "host_start", nlohmann::json::object())->get();
    ASSERT_EQ(offer.rfind("\"v=0", 0), 0u) << offer;
    auto host = h.state->session.get();
    // A viewer that answered and went away before its link came up.
    auto viewer = rt.run(Session::answer(nlohmann::json::parse(offer).get<std::string>(), {}));
    ASSERT_TRUE(viewer);
    (void)rt.run(viewer->session->close());

    auto got = rt.run(host_finish(h, viewer->sdp, 2s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the viewer's link did not open within 2 s");
    EXPECT_TRUE(host->is_closed());
    EXPECT_TRUE(eventually([&] { return h.state->host_gen->load() == 2u; }, 5s)) << "the pipeline was reaped";
    rt.run(net_stop(*h.state));
}

TEST_F(HostPipeline, host_start_signal_pairs_by_code_and_a_newer_one_cancels_the_older) {
    rc_test::InProcServer srv;
    ql_test::ScopedEnv url("RC_SIGNAL_URL", srv.url());
    AppHandle h{std::make_shared<App>(), &rt.io(), nullptr, nullptr};
    track(h.state->host_gen);

    auto older = call(h, "host_start_signal", {{"code", "OLD111"}});
    ASSERT_TRUE(eventually([&] { return srv.stats().waiting == 1; }, 10s));
    auto newer = call(h, "host_start_signal", {{"code", "  K7Q2ZP \n"}});
    EXPECT_EQ(older->get(), "error: cancelled");

    auto viewer = rt.run(rc_net::signal::viewer_via_signal(srv.url(), "K7Q2ZP"));
    ASSERT_TRUE(viewer) << viewer.error().message;
    EXPECT_EQ(newer->get(), "null");
    EXPECT_FALSE(h.state->cancel.with([](auto& c) { return c.has_value(); }));
    auto seen = watch(rt, std::move(viewer->incoming));
    EXPECT_TRUE(eventually([&] { return seen->frames_now() >= 5; }, 15s));
    EXPECT_EQ(h.state->host_gen->load(), 1u);

    // net_stop cancels a waiting rendezvous.
    auto waiting = call(h, "host_start_signal", {{"code", "WAIT22"}});
    ASSERT_TRUE(eventually([&] { return srv.stats().waiting == 1; }, 10s));
    EXPECT_EQ(call(h, "net_stop", nlohmann::json::object())->get(), "null");
    EXPECT_EQ(waiting->get(), "error: cancelled");
    EXPECT_EQ(h.state->session.get(), nullptr);
    (void)rt.run(viewer->session->close());
}

// --- the peer-gone grace ---

using ql_test::RecordingShell;

TEST_F(HostPipeline, peer_gone_grace_ends_only_its_own_session_and_generation) {
    RecordingShell shell;
    AppHandle h{std::make_shared<App>(), &rt.io(), &shell, nullptr};
    auto unconnected = [&] {
        auto o = rt.run(Session::offer({}));
        if (!o) throw std::runtime_error(o.error().message);
        return o->session;
    };

    // Transport gone: the session is taken out and closed, its generation
    // stopped, the page told.
    auto s = unconnected();
    h.state->session.set(s);
    h.state->host_gen->store(3);
    spawn_peergone_grace(h, s, h.state->host_gen, 3, 200ms);
    ASSERT_TRUE(eventually([&] { return !shell.seen().empty(); }, 5s));
    EXPECT_EQ(shell.seen(), std::vector<std::string>{"control-ended"});
    EXPECT_EQ(h.state->session.get(), nullptr);
    EXPECT_TRUE(s->is_closed());
    EXPECT_EQ(h.state->host_gen->load(), 4u);

    // A newer pipeline runs for the same session: its generation stays.
    s = unconnected();
    h.state->session.set(s);
    h.state->host_gen->store(7);
    spawn_peergone_grace(h, s, h.state->host_gen, 5, 200ms);
    ASSERT_TRUE(eventually([&] { return shell.seen().size() == 2; }, 5s));
    EXPECT_EQ(h.state->host_gen->load(), 7u);

    // A newer session is current: nothing changes.
    auto old = unconnected();
    auto current = unconnected();
    h.state->session.set(current);
    spawn_peergone_grace(h, old, h.state->host_gen, 7, 200ms);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(h.state->session.get(), current);
    EXPECT_EQ(h.state->host_gen->load(), 7u);
    EXPECT_EQ(shell.seen().size(), 2u);
    EXPECT_FALSE(current->is_closed());
}

TEST_F(HostPipeline, peer_gone_with_media_still_connected_waits_for_the_close) {
    RecordingShell shell;
    AppHandle h{std::make_shared<App>(), &rt.io(), &shell, nullptr};
    auto pair = rc_net::test::connect_pair(rt);
    h.state->session.set(pair.host.session);
    auto gen = spawn_host_pumps_raw(rt.io().get_executor(), track(h.state->host_gen), h.state->capture_height,
                                    pair.host.session, std::move(pair.host.rx));
    spawn_peergone_grace(h, pair.host.session, h.state->host_gen, gen, 300ms);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(shell.seen().empty());
    EXPECT_EQ(h.state->session.get(), pair.host.session);
    EXPECT_EQ(h.state->host_gen->load(), gen);

    (void)rt.run(pair.host.session->close());
    ASSERT_TRUE(eventually([&] { return !shell.seen().empty(); }, 5s));
    EXPECT_EQ(h.state->session.get(), nullptr);
    EXPECT_GT(h.state->host_gen->load(), gen);
}
