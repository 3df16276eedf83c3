// Two real sessions in one process, offer and answer exchanged by hand.
#include <algorithm>

#include "rc_net/datachannel.hpp"
#include "rc_net/testing.hpp"
#include "ql_test/session_fixture.hpp"

namespace rc_net::test {
namespace {

TEST(SessionPair, every_input_message_kind_reaches_the_host_in_order) {
    Runtime rt;
    auto p = connect_pair(rt);
    const std::vector<InputMsg> msgs = {
        InputMsg{InputMsg::Mouse{0.25, 0.75, "down", "left"}},
        InputMsg{InputMsg::Key{30, true}},
        InputMsg{InputMsg::Scroll{-3, 2}},
        InputMsg{InputMsg::Text{"héllo \"q\"\n"}},
        InputMsg{InputMsg::SetRes{1080}},
        InputMsg{InputMsg::Stats{29.5f, 3, 40, std::uint8_t{1}, std::nullopt}},
        InputMsg{InputMsg::Kf{}},
    };
    for (const auto& m : msgs) {
        auto r = rt.run(p.viewer.session->send_input(m));
        ASSERT_TRUE(r) << r.error().message;
    }
    for (const auto& m : msgs) {
        auto got = next_of<Incoming::Input>(p.host.rx);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->msg, m);
    }
}

TEST(SessionPair, host_text_reaches_the_viewer_and_report_lines_are_not_input) {
    Runtime rt;
    auto p = connect_pair(rt);
    ASSERT_TRUE(rt.run(p.host.session->send_meta(R"({"t":"hb"})")));
    ASSERT_TRUE(rt.run(p.host.session->send_meta("not json at all")));
    ASSERT_TRUE(rt.run(p.host.session->send_meta(R"({"t":"q"})")));
    auto got = next_of<Incoming::Input>(p.viewer.rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msg, InputMsg{InputMsg::Kf{}});
}

TEST(SessionPair, binary_chunks_in_any_order_reassemble) {
    Runtime rt;
    auto p = connect_pair(rt);
    std::vector<uint8_t> whole(150000);
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 7);
    const std::size_t per = 60000;  // under Chromium's 64 KiB cap
    const auto count = static_cast<uint16_t>((whole.size() + per - 1) / per);
    std::vector<std::vector<uint8_t>> chunks;
    for (uint16_t i = 0; i < count; ++i) {
        auto begin = whole.begin() + i * per;
        auto end = whole.begin() + std::min(whole.size(), (i + 1) * per);
        chunks.push_back(make_chunk(ChunkHeader{77, i, count}, std::vector<uint8_t>(begin, end)));
    }
    std::reverse(chunks.begin(), chunks.end());
    auto ch = p.viewer.session->dc();
    ASSERT_TRUE(ch) << ch.error().message;
    for (const auto& c : chunks) ASSERT_TRUE((*ch)->send_binary(c));
    auto blob = next_of<Incoming::Blob>(p.host.rx);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->bytes, whole);
}

TEST(SessionPair, vp8_frames_arrive_whole_and_decode) {
    Runtime rt;
    auto p = connect_pair(rt);
    Vp8Source src;
    Vp8Sink sink;
    int decoded = 0, failed = 0;
    send_frames_until(rt, *p.host.session, src, [&] {
        while (auto v = p.viewer.rx.try_recv()) {
            if (auto* f = v->get_if<Incoming::Frame>()) (sink.decode(f->bytes, 320, 240) ? decoded : failed)++;
        }
        return decoded >= 30;
    });
    EXPECT_GE(decoded, 30);
    EXPECT_EQ(failed, 0);
    auto vs = p.viewer.session->stats();
    EXPECT_GT(vs.pkts, 0u);
    EXPECT_EQ(vs.lost, 0u);
    EXPECT_EQ(vs.asm_dropped, 0u);
    EXPECT_EQ(p.host.session->stats(), RxStats{});
}

TEST(SessionPair, link_reports_a_direct_host_pair_on_both_sides) {
    Runtime rt;
    auto p = connect_pair(rt);
    for (auto* s : {p.host.session.get(), p.viewer.session.get()}) {
        auto link = rt.run(s->link());
        ASSERT_TRUE(link);
        EXPECT_NE(link->pair.find("host"), std::string::npos) << link->pair;
        EXPECT_FALSE(link->relay) << link->pair;
    }
    EXPECT_TRUE(p.host.session->transport_connected());
    EXPECT_TRUE(p.viewer.session->transport_connected());
}

TEST(SessionLifecycle, close_wakes_every_waiter_and_ends_the_incoming_stream) {
    Runtime rt;
    auto p = connect_pair(rt);
    auto& host = *p.host.session;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(rt.start(host.wait_closed()));
    std::this_thread::sleep_for(50ms);
    for (auto& w : waiters) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
    auto r = rt.run(host.close());
    EXPECT_TRUE(r);
    for (auto& w : waiters) EXPECT_EQ(w.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(host.is_closed());
    EXPECT_FALSE(host.transport_connected());
    // After the event, both waits return at once; a second close is harmless.
    rt.run(host.wait_closed(), 1s);
    rt.run(host.wait_open(), 1s);
    EXPECT_TRUE(rt.run(host.close()));
    EXPECT_FALSE(rt.run(host.send_meta("x")));
    auto end = rt.run(p.host.rx.recv(), 5s);
    EXPECT_FALSE(end.has_value());
}

// A deliberate close is told to the peer: its session ends at once as ended
// by the peer, long before the 12 s silence watch could end it. A session
// that merely vanishes is not taken for a deliberate end.
TEST(SessionLifecycle, close_by_either_side_ends_the_peer_session_as_ended_by_the_peer) {
    for (const std::string closer : {"host", "viewer"}) {
        SCOPED_TRACE("closed by the " + closer);
        Runtime rt;
        auto p = connect_pair(rt);
        auto& mine = closer == "host" ? *p.host.session : *p.viewer.session;
        auto& peer = closer == "host" ? *p.viewer.session : *p.host.session;
        auto peer_closed = rt.start(peer.wait_closed());
        ASSERT_TRUE(rt.run(mine.close()));
        // Well inside the silence watch: only the peer's close can end it so soon.
        ASSERT_EQ(peer_closed.wait_for(8s), std::future_status::ready);
        EXPECT_TRUE(peer.ended_by_peer());
        EXPECT_TRUE(peer.was_connected());
        EXPECT_FALSE(mine.ended_by_peer());
        EXPECT_FALSE(peer.transport_connected());
    }
}

TEST(SessionLifecycle, a_vanished_peer_is_not_a_deliberate_end) {
    Runtime rt;
    auto p = connect_pair(rt);
    rt.run(vanish(*p.host.session), 10s);
    // The viewer learns of it from the silence only.
    rt.run(p.viewer.session->wait_closed(), 30s);
    EXPECT_FALSE(p.viewer.session->ended_by_peer());
    EXPECT_TRUE(p.viewer.session->was_connected());
}

// A manual exchange at human speed: the answer reaches the host well after
// the viewer's first checks would have given up (about 8 s once).
TEST(SessionLifecycle, a_viewer_answer_applied_late_still_connects) {
    Runtime rt;
    auto offer = rt.run(Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    auto answer = rt.run(Session::answer(offer->sdp, {}));
    ASSERT_TRUE(answer) << answer.error().message;
    // The person copying the answer across.
    std::this_thread::sleep_for(20s);
    EXPECT_FALSE(answer->session->is_closed()) << "the viewer gave up waiting for the host";
    ASSERT_TRUE(rt.run(offer->session->set_answer(answer->sdp)));
    rt.run(offer->session->wait_open(), 30s);
    rt.run(answer->session->wait_open(), 30s);
    EXPECT_TRUE(answer->session->transport_connected());
}

TEST(SessionLifecycle, wait_open_keeps_waiting_when_the_session_closes_unopened) {
    Runtime rt;
    auto offer = rt.run(Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    auto waiting = rt.start(offer->session->wait_open());
    ASSERT_TRUE(rt.run(offer->session->close()));
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
}

struct ErrorCase {
    const char* name;
    std::function<std::string(Runtime&)> run;  // the error text, "" on success
    const char* expected;
};

TEST(SessionErrors, bad_input_and_early_calls_give_clear_errors) {
    Runtime rt;
    auto offer = rt.run(Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    auto viewer = rt.run(Session::answer(offer->sdp, {}));
    ASSERT_TRUE(viewer) << viewer.error().message;
    auto host = offer->session;
    auto view = viewer->session;
    auto err = [](const auto& r) { return r ? std::string() : r.error().message; };
    const std::vector<ErrorCase> cases = {
        {"answer to text that is not SDP", [&](Runtime& rt) { return err(rt.run(Session::answer("not sdp at all", {}))); },
         "malformed SDP: the first line is not v=0"},
        {"answer to SDP without media",
         [&](Runtime& rt) { return err(rt.run(Session::answer("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n", {}))); },
         "malformed SDP: no media (m=) line"},
        {"set_answer with garbage", [&](Runtime& rt) { return err(rt.run(host->set_answer("garbage"))); },
         "malformed SDP: the first line is not v=0"},
        {"viewer send before the host's channel arrived",
         [&](Runtime& rt) { return err(rt.run(view->send_input(InputMsg{InputMsg::Kf{}}))); }, "data channel not ready"},
        {"host send before its channel opened", [&](Runtime& rt) { return err(rt.run(host->send_meta("hi"))); },
         "data channel not open"},
        {"video from a viewer",
         [&](Runtime& rt) {
             std::vector<uint8_t> f(10);
             return err(rt.run(view->send_video(f, 33ms)));
         },
         "this session has no outbound video track (viewer side)"},
        {"keyframe request on a host", [&](Runtime& rt) { return err(rt.run(host->request_keyframe())); },
         "no remote video track yet"},
        {"keyframe request before the video arrived", [&](Runtime& rt) { return err(rt.run(view->request_keyframe())); },
         "no remote video track yet"},
        {"TURN entry without credential",
         [&](Runtime& rt) { return err(rt.run(Session::offer({RtcIceServer{{"turn:10.203.0.1:3478"}, "u", ""}}))); },
         "TURN server turn:10.203.0.1:3478 needs a username and a credential"},
        {"unknown ICE URL scheme",
         [&](Runtime& rt) { return err(rt.run(Session::offer({RtcIceServer{{"http://10.203.0.1/"}, "", ""}}))); },
         "unsupported ICE server URL: http://10.203.0.1/"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(rt), c.expected) << c.name;

    EXPECT_EQ(host->stats(), RxStats{});
    EXPECT_FALSE(rt.run(host->link()).has_value());
    // The refused answer left the session as it was: the real one still works.
    ASSERT_TRUE(rt.run(host->set_answer(viewer->sdp)));
    rt.run(host->wait_open(), 15s);
    EXPECT_TRUE(rt.run(host->send_meta("hi")));
}

}  // namespace
}  // namespace rc_net::test
