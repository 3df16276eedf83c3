// Sessions ride out short blackouts and random loss; a peer that closes on
// purpose closes this side. nftables rules change the whole namespace: each
// test of this binary runs in one of its own (QL_OWN_NETNS).
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/session_fixture.hpp"

namespace rc_net::test {
namespace {

// Its exit status; -1 when it did not end within 30 s.
int run_cmd(std::vector<std::string> args) {
    ql_test::Child c(std::move(args), {}, "/dev/null");
    return c.wait_for(30s).value_or(-1);
}

// Drops incoming UDP in the namespace while it lives: all of it, or a
// random share in percent. The table goes away with it, also on failure.
class UdpDrop {
public:
    explicit UdpDrop(int percent) {
        ok_ = run_cmd({"nft", "add", "table", "inet", table}) == 0 &&
              run_cmd({"nft", "add", "chain", "inet", table, "c", "{ type filter hook input priority 0; }"}) == 0;
        if (!ok_) return;
        if (percent >= 100)
            ok_ = run_cmd({"nft", "add", "rule", "inet", table, "c", "meta", "l4proto", "udp", "drop"}) == 0;
        else
            ok_ = run_cmd({"nft", "add", "rule", "inet", table, "c", "meta", "l4proto", "udp", "numgen", "random",
                           "mod", "100", "<", std::to_string(percent), "drop"}) == 0;
    }
    ~UdpDrop() { run_cmd({"nft", "delete", "table", "inet", table}); }
    bool ok() const { return ok_; }

private:
    static constexpr const char* table = "rc_test_impair";
    bool ok_ = false;
};

// What one stretch of traffic sent and what arrived.
struct Traffic {
    int frames_sent = 0, frames = 0;
    int inputs_sent = 0, inputs = 0;
};

void collect(Pair& p, Traffic& t) {
    while (auto v = p.viewer.rx.try_recv()) t.frames += v->is<Incoming::Frame>();
    while (auto v = p.host.rx.try_recv()) t.inputs += v->is<Incoming::Input>();
}

// Sends video and a viewer message every 100 ms for `how_long`; counts what
// was sent and what arrived.
Traffic traffic(Runtime& rt, Pair& p, Vp8Source& src, std::chrono::milliseconds how_long) {
    Traffic t;
    auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
        auto f = src.next(p.host.session->keyframe_requested->exchange(false));
        if (rt.run(p.host.session->send_video(f, 33ms))) ++t.frames_sent;
        if (rt.run(p.viewer.session->send_input(InputMsg{InputMsg::Key{1, true}}))) ++t.inputs_sent;
        std::this_thread::sleep_for(100ms);
        collect(p, t);
    }
    return t;
}

// Collects what is still on its way, until every input sent has arrived or
// the deadline passed.
void settle(Pair& p, Traffic& t) {
    eventually([&] {
        collect(p, t);
        return t.inputs >= t.inputs_sent;
    }, 15s);
}

TEST(Impairment, session_survives_a_3_s_blackout) {
    Runtime rt;
    auto p = connect_pair(rt);
    Vp8Source src;
    traffic(rt, p, src, 1s);
    {
        UdpDrop blackout(100);
        QL_REQUIRE(blackout.ok(), "nftables is not usable here (scripts/setup-deps)");
        std::this_thread::sleep_for(3s);
    }
    // Longer than the silence limit after the blackout began.
    auto t = traffic(rt, p, src, 13s);
    EXPECT_FALSE(p.host.session->is_closed());
    EXPECT_FALSE(p.viewer.session->is_closed());
    EXPECT_GT(t.frames, 20);
    EXPECT_GT(t.inputs, 20);
}

TEST(Impairment, session_survives_5_percent_random_loss) {
    Runtime rt;
    auto p = connect_pair(rt);
    Vp8Source src;
    auto warm = traffic(rt, p, src, 1s);
    settle(p, warm);
    // A busy machine sends less in 20 s: what arrived is weighed against
    // what was sent, not against fixed counts.
    Traffic t;
    {
        UdpDrop loss(5);
        QL_REQUIRE(loss.ok(), "nftables is not usable here (scripts/setup-deps)");
        t = traffic(rt, p, src, 20s);
    }
    settle(p, t);
    EXPECT_FALSE(p.host.session->is_closed());
    EXPECT_FALSE(p.viewer.session->is_closed());
    EXPECT_GT(t.frames_sent, 50);
    EXPECT_GT(t.frames, t.frames_sent / 2) << "frames keep coming (retransmission and keyframes)";
    EXPECT_EQ(t.inputs, t.inputs_sent) << "the data channel is reliable";
}

TEST(PeerClose, closing_one_side_closes_the_other) {
    // webrtcbin sends no goodbye on teardown: the silence watch notices it.
    for (bool viewer_closes : {true, false}) {
        SCOPED_TRACE(viewer_closes ? "viewer closes" : "host closes");
        Runtime rt;
        auto p = connect_pair(rt);
        auto& closer = viewer_closes ? *p.viewer.session : *p.host.session;
        auto& other = viewer_closes ? *p.host.session : *p.viewer.session;
        auto closed = rt.start(other.wait_closed());
        ASSERT_TRUE(rt.run(closer.close()));
        // Up to the 12 s silence limit, and room for a loaded machine.
        EXPECT_EQ(closed.wait_for(40s), std::future_status::ready);
        EXPECT_TRUE(other.is_closed());
    }
}

}  // namespace
}  // namespace rc_net::test
