// What a session holds for an application that stops reading, and how soon
// a cancelled negotiation lets its caller go.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rc_net/blocking.hpp"
#include "session_fixture.hpp"
#include "session_internal.hpp"

namespace rc_net::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

Incoming input(int i) { return Incoming{Incoming::Input{InputMsg{InputMsg::Scroll{i, 0}}}}; }
Incoming frame(std::size_t bytes) { return Incoming{Incoming::Frame{std::vector<std::uint8_t>(bytes, 1)}}; }

TEST(IncomingBacklog, a_full_backlog_drops_and_counts_frames_but_ends_the_session_for_anything_else) {
    struct Case {
        const char* name;
        std::function<void(const IncomingSender&, RxCounters&, Life&)> fill;
    };
    // Full by count, and full by bytes long before the count.
    const Case fills[] = {
        {"by count", [](const IncomingSender& tx, RxCounters& c, Life& l) {
             for (std::size_t i = 0; i < incoming_capacity + incoming_overflow; ++i) ASSERT_TRUE(deliver(tx, frame(10), c, l));
         }},
        {"by bytes", [](const IncomingSender& tx, RxCounters& c, Life& l) {
             for (int i = 0; i < 4; ++i) ASSERT_TRUE(deliver(tx, frame(incoming_max_bytes / 4), c, l));
         }},
    };
    for (const auto& f : fills) {
        SCOPED_TRACE(f.name);
        auto [tx, rx] = make_incoming();
        RxCounters counters;
        Life life;
        f.fill(tx, counters, life);
        EXPECT_EQ(counters.incoming_dropped, 0u);
        // A picture more is dropped and counted where the statistics show it.
        EXPECT_TRUE(deliver(tx, frame(10), counters, life));
        EXPECT_TRUE(deliver(tx, frame(10), counters, life));
        EXPECT_EQ(counters.snapshot().frames_dropped, 2u);
        EXPECT_FALSE(life.closed);
        // An input value is never dropped while the session goes on: the session ends.
        EXPECT_FALSE(deliver(tx, input(1), counters, life));
        EXPECT_TRUE(life.closed);
        EXPECT_FALSE(deliver(tx, frame(10), counters, life));
        // Reading makes room again; what was queued is all there.
        std::size_t n = 0;
        while (rx.try_recv()) ++n;
        EXPECT_GT(n, 0u);
    }
}

TEST(IncomingBacklog, a_host_that_stops_reading_ends_the_session_and_loses_no_input_before_that) {
    Runtime rt;
    auto p = connect_pair(rt);
    // The host reads nothing while the viewer sends more than the backlog holds.
    const int sent_max = static_cast<int>(incoming_capacity + incoming_overflow) + 2000;
    int sent = 0;
    for (; sent < sent_max && !p.host.session->is_closed(); ++sent) {
        auto r = rt.run(p.viewer.session->send_input(InputMsg{InputMsg::Scroll{sent, 0}}));
        ASSERT_TRUE(r) << r.error().message;
    }
    rt.run(p.host.session->wait_closed(), 20s);
    ASSERT_TRUE(p.host.session->is_closed());
    ASSERT_TRUE(rt.run(p.host.session->close()));
    // What the application reads afterwards is every value in order, then the end.
    int next = 0;
    for (;;) {
        auto v = rt.run(p.host.rx.recv(), 5s);
        if (!v) break;
        auto* in = v->get_if<Incoming::Input>();
        ASSERT_TRUE(in);
        auto* s = in->msg.get_if<InputMsg::Scroll>();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->dx, next) << "a value went missing";
        ++next;
    }
    EXPECT_EQ(static_cast<std::size_t>(next), incoming_capacity + incoming_overflow);
}

// A UDP socket that takes STUN requests and never answers: gathering waits.
struct SilentStun {
    int fd = -1;
    std::uint16_t port = 0;
    SilentStun() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.203.0.1", &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentStun() { ::close(fd); }
    std::vector<RtcIceServer> servers() const { return {RtcIceServer{{fmt::format("stun:10.203.0.1:{}", port)}, "", ""}}; }
};

asio::awaitable<std::string> offer_or_give_up(std::vector<RtcIceServer> ice, std::chrono::milliseconds after) {
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    auto r = co_await (Session::offer(std::move(ice)) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? "offer finished" : "gave up";
}

TEST(NegotiationCancel, a_cancel_during_gathering_lets_the_caller_go_at_once_and_the_work_ends_soon) {
    Runtime rt;
    SilentStun stun;
    auto t0 = std::chrono::steady_clock::now();
    auto outcome = rt.run(offer_or_give_up(stun.servers(), 300ms), 15s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(outcome, "gave up") << "gathering finished before the cancel: the STUN server was answered?";
    EXPECT_LT(took, 1300ms) << "the caller waited for the gathering";
    // The abandoned connection is torn down, which also ends the gathering wait on the pool.
    EXPECT_TRUE(detail::blocking_in_flight().wait_idle(5s));
}

}  // namespace
}  // namespace rc_net::test
