// A peer that vanishes (SIGKILL, no goodbye) closes the session in time.
#include "session_child.hpp"

namespace rc_net::test {
namespace {

constexpr auto death_limit = 15s;

TEST(PeerDeath, killed_peer_process_closes_the_session_within_15_s) {
    for (const std::string local : {"host", "viewer"}) {
        SCOPED_TRACE("local side: " + local);
        Runtime rt;
        ChildPeer child(local == "host" ? "viewer" : "host");
        std::shared_ptr<Session> session;
        if (local == "host") {
            auto o = rt.run(Session::offer({}));
            ASSERT_TRUE(o) << o.error().message;
            session = o->session;
            child.send(o->sdp);
            auto answer = child.receive();
            ASSERT_TRUE(rt.run(session->set_answer(answer)));
        } else {
            auto offer = child.receive();
            auto a = rt.run(Session::answer(offer, {}));
            ASSERT_TRUE(a) << a.error().message;
            session = a->session;
            child.send(a->sdp);
        }
        rt.run(session->wait_open(), 15s);
        ASSERT_TRUE(session->transport_connected());
        // Let the link settle as a live one does before the peer vanishes.
        std::this_thread::sleep_for(2s);
        auto closed = rt.start(session->wait_closed());
        auto killed_at = std::chrono::steady_clock::now();
        child.kill();
        ASSERT_EQ(closed.wait_for(death_limit), std::future_status::ready);
        auto took = std::chrono::steady_clock::now() - killed_at;
        EXPECT_LT(took, death_limit);
        EXPECT_TRUE(session->is_closed());
        EXPECT_FALSE(session->transport_connected());
        (void)rt.run(session->close());
    }
}

}  // namespace
}  // namespace rc_net::test
