// What a session holds for an application that stops reading or a host that
// opens many channels, and how soon a cancelled negotiation lets its caller go.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <condition_variable>

#include <boost/asio/experimental/awaitable_operators.hpp>

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/app/gstappsrc.h>
#include <gst/sctp/sctpsendmeta.h>
#include <gst/webrtc/webrtc.h>

#include "rc_net/blocking.hpp"
#include "rc_net/datachannel.hpp"
#include "ql_test/session_fixture.hpp"
#include "session_internal.hpp"
#include "session_testing.hpp"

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
             for (std::size_t i = 0; i < incoming_capacity + incoming_overflow; ++i) ASSERT_EQ(deliver(tx, frame(10), c, l), Delivery::taken);
         }},
        {"by bytes", [](const IncomingSender& tx, RxCounters& c, Life& l) {
             for (int i = 0; i < 4; ++i) ASSERT_EQ(deliver(tx, frame(incoming_max_bytes / 4), c, l), Delivery::taken);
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
        EXPECT_EQ(deliver(tx, frame(10), counters, life), Delivery::dropped);
        EXPECT_EQ(deliver(tx, frame(10), counters, life), Delivery::dropped);
        EXPECT_EQ(counters.snapshot().frames_dropped, 2u);
        EXPECT_FALSE(life.closed);
        // An input value is never dropped while the session goes on: the session ends.
        EXPECT_EQ(deliver(tx, input(1), counters, life), Delivery::gone);
        EXPECT_TRUE(life.closed);
        EXPECT_EQ(deliver(tx, frame(10), counters, life), Delivery::gone);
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

// Data channels a host opens besides "rc", straight on its webrtcbin, as a
// hostile host could; the viewer wires each of them.
class ExtraChannels {
public:
    ExtraChannels(const Session& host, int n) {
        GstElement* webrtc = detail::SessionAccess::webrtcbin(host);
        if (!webrtc) throw std::runtime_error("no webrtcbin");
        for (int i = 0; i < n; ++i) {
            GstWebRTCDataChannel* ch = nullptr;
            g_signal_emit_by_name(webrtc, "create-data-channel", fmt::format("extra{}", i).c_str(), nullptr, &ch);
            if (!ch) throw std::runtime_error("create-data-channel refused");
            chs_.push_back(ch);
        }
    }
    ~ExtraChannels() {
        for (auto* ch : chs_) g_object_unref(ch);
    }
    bool all_open() const {
        return std::ranges::all_of(chs_, [](GstWebRTCDataChannel* ch) {
            GstWebRTCDataChannelState st{};
            g_object_get(ch, "ready-state", &st, nullptr);
            return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        });
    }
    // Waits while much is queued, so the stack never refuses for a full buffer.
    bool send(std::size_t i, const std::vector<std::uint8_t>& msg) {
        auto queued = [&] {
            guint64 n = 0;
            g_object_get(chs_[i], "buffered-amount", &n, nullptr);
            return n;
        };
        if (!eventually([&] { return queued() < (1u << 20); }, 10s)) return false;
        GBytes* b = g_bytes_new(msg.data(), msg.size());
        GError* err = nullptr;
        bool ok = gst_webrtc_data_channel_send_data_full(chs_[i], b, &err);
        g_bytes_unref(b);
        if (err) g_error_free(err);
        return ok;
    }

private:
    std::vector<GstWebRTCDataChannel*> chs_;
};

TEST(Reassembly, the_partial_messages_of_every_channel_a_host_opens_are_charged_to_one_bound_of_the_session) {
    Runtime rt;
    auto p = connect_pair(rt);
    constexpr int n = 8;
    ExtraChannels extra(*p.host.session, n);
    ASSERT_TRUE(eventually([&] { return extra.all_open(); }, 10s));
    auto& viewer = *p.viewer.session;
    auto sent = viewer.stats().dc_received;
    auto all_arrived = [&] { return eventually([&] { return viewer.stats().dc_received >= sent; }, 30s); };

    // Empty chunks of messages that never complete cost their bookkeeping.
    constexpr int empty_per_channel = 300;
    for (int c = 0; c < n; ++c)
        for (int i = 0; i < empty_per_channel; ++i)
            ASSERT_TRUE(extra.send(c, make_chunk(ChunkHeader{std::uint32_t(c), std::uint16_t(i), 0xFFFF}, {})));
    sent += n * empty_per_channel;
    ASSERT_TRUE(all_arrived());
    const auto held_empty = detail::SessionAccess::reasm_held(viewer);
    EXPECT_GE(held_empty, n * empty_per_channel * 64u) << "empty chunks are held for free";
    EXPECT_EQ(held_empty, n * empty_per_channel * Reasm::chunk_overhead);

    // Large chunks on every channel, more than the session may hold in all.
    const std::vector<std::uint8_t> part(60000, 0xEE);
    const int rounds = static_cast<int>(ReasmBudget::default_limit / Reasm::chunk_cost(part.size()) / n) + 8;
    for (int i = 0; i < rounds; ++i)
        for (int c = 0; c < n; ++c)
            ASSERT_TRUE(extra.send(c, make_chunk(ChunkHeader{std::uint32_t(100 + c), std::uint16_t(i), 0xFFFF}, part)));
    sent += n * rounds;
    ASSERT_TRUE(all_arrived());
    const auto held = detail::SessionAccess::reasm_held(viewer);
    EXPECT_LE(held, ReasmBudget::default_limit);
    EXPECT_GT(held, ReasmBudget::default_limit / 2);
    // Giving partial messages up is no reason to end the session.
    EXPECT_FALSE(viewer.is_closed());
    auto r = rt.run(p.host.session->send_input(InputMsg{InputMsg::Kf{}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(next_of<Incoming::Input>(p.viewer.rx));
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

// A peer that is not us sends texts by their length, NUL bytes and all:
// what it puts on the wire goes into the viewer's channel here the way
// webrtcbin's own sends do, past its C-string API.
void send_text_bytes(const Session& s, const std::string& bytes) {
    GstElement* webrtc = detail::SessionAccess::webrtcbin(s);
    ASSERT_NE(webrtc, nullptr);
    // The viewer sends no video: the one source inside its webrtcbin is the channel's.
    GstElement* appsrc = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue v = G_VALUE_INIT;
    while (!appsrc && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && std::string(GST_OBJECT_NAME(f)) == "appsrc") appsrc = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    ASSERT_NE(appsrc, nullptr) << "no data channel source in the webrtcbin";
    GstBuffer* buf = gst_buffer_new_memdup(bytes.data(), bytes.size());
    gst_sctp_buffer_add_send_meta(buf, 51 /* WebRTC string */, TRUE, GST_SCTP_SEND_META_PARTIAL_RELIABILITY_NONE, 0);
    EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf), GST_FLOW_OK);
    gst_object_unref(appsrc);
}

TEST(HostileText, a_text_is_judged_by_its_whole_length_not_up_to_a_nul) {
    Runtime rt;
    auto p = connect_pair(rt);
    using namespace std::string_literals;
    // Each would be a keyframe request if read up to its NUL.
    for (const std::string& bad : {R"({"t":"q"})"s + '\0' + "junk", R"({"t":"q"})"s + '\0', "\0"s + R"({"t":"q"})"})
        send_text_bytes(*p.viewer.session, bad);
    // A text that is whole, after them: it arrives, and nothing before it did.
    ASSERT_TRUE(rt.run(p.viewer.session->send_input(InputMsg{InputMsg::Key{7, true}})));
    auto got = next_of<Incoming::Input>(p.host.rx, 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msg, (InputMsg{InputMsg::Key{7, true}}));
    EXPECT_FALSE(p.host.rx.try_recv());

    // Our own sends cannot lose the tail of a text either: refused, not cut.
    auto sent = rt.run(p.host.session->send_meta(R"({"t":"hb"})"s + '\0' + "tail"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "a data-channel text cannot hold a NUL byte");
}

TEST(NegotiationCancel, a_cancel_during_gathering_lets_the_caller_go_at_once_and_the_work_ends_soon) {
    Runtime rt;
    SilentStun stun;
    auto t0 = std::chrono::steady_clock::now();
    auto outcome = rt.run(offer_or_give_up(stun.servers(), 300ms), 15s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(outcome, "gave up") << "gathering finished before the cancel: the STUN server was answered?";
    // The gathering would take 10 s: scheduling on a busy machine adds seconds at most.
    EXPECT_LT(took, 5s) << "the caller waited for the gathering";
    // The abandoned connection is torn down, which also ends the gathering wait on the pool.
    EXPECT_TRUE(detail::blocking_in_flight().wait_idle(5s));
}

// Keeps a session's webrtcbin thread busy, as a slow stack would: a
// statistics request whose reply handler waits until released. What the
// session asks of webrtcbin meanwhile waits behind it.
class PcThreadHold {
public:
    explicit PcThreadHold(const Session& s) {
        GstElement* webrtc = detail::SessionAccess::webrtcbin(s);
        if (!webrtc) throw std::runtime_error("no webrtcbin");
        auto* held = new std::shared_ptr<State>(st_);
        GstPromise* p = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer d) {
                auto& st = **static_cast<std::shared_ptr<State>*>(d);
                std::unique_lock lk(st.mu);
                st.entered = true;
                st.cv.notify_all();
                st.cv.wait_for(lk, 10s, [&] { return st.released; });
            },
            held, [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
        g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
        gst_promise_unref(p);
    }
    ~PcThreadHold() { release(); }
    bool wait_entered() {
        std::unique_lock lk(st_->mu);
        return st_->cv.wait_for(lk, 5s, [&] { return st_->entered; });
    }
    void release() {
        std::lock_guard lk(st_->mu);
        st_->released = true;
        st_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

template <class T>
asio::awaitable<std::string> finish_or_give_up(asio::awaitable<Result<T>> op, std::chrono::milliseconds after) {
    asio::steady_timer t(co_await asio::this_coro::executor, after);
    auto r = co_await (std::move(op) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? "finished" : "gave up";
}

TEST(NegotiationCancel, a_cancel_during_answer_or_set_answer_lets_the_caller_go_at_once_and_ends_the_connection) {
    Runtime rt;
    auto timed = [&](asio::awaitable<std::string> race) {
        auto t0 = std::chrono::steady_clock::now();
        auto outcome = rt.run(std::move(race), 15s);
        // Left to itself the work takes 10 s or more: a busy machine's
        // scheduling may add seconds to the give-up, never that.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the caller waited for the work";
        return outcome;
    };
    {
        SCOPED_TRACE("answer, during gathering");
        SilentStun stun;
        auto offer = rt.run(Session::offer({}));
        ASSERT_TRUE(offer) << offer.error().message;
        auto answer = Session::answer(offer->sdp, stun.servers());
        ASSERT_EQ(timed(finish_or_give_up(std::move(answer), 300ms)), "gave up")
            << "gathering finished before the cancel: the STUN server was answered?";
        // Torn down: that ends the gathering wait on the pool at once; left
        // to itself it would wait for the STUN requests to time out.
        EXPECT_TRUE(detail::blocking_in_flight().wait_idle(5s)) << "the connection was kept";
    }
    {
        SCOPED_TRACE("set_answer, while webrtcbin is busy");
        auto offer = rt.run(Session::offer({}));
        ASSERT_TRUE(offer) << offer.error().message;
        auto answer = rt.run(Session::answer(offer->sdp, {}));
        ASSERT_TRUE(answer) << answer.error().message;
        auto& host = *offer->session;
        GstElement* webrtc = GST_ELEMENT(gst_object_ref(detail::SessionAccess::webrtcbin(host)));
        PcThreadHold hold(host);
        ASSERT_TRUE(hold.wait_entered());
        auto apply = host.set_answer(answer->sdp);
        EXPECT_EQ(timed(finish_or_give_up(std::move(apply), 300ms)), "gave up");
        // A session whose answer was given up half applied is ended at once,
        // and its connection goes once webrtcbin lets go of the call.
        EXPECT_TRUE(host.is_closed());
        hold.release();
        EXPECT_TRUE(detail::blocking_in_flight().wait_idle(5s));
        EXPECT_TRUE(eventually([&] { return GST_STATE(webrtc) == GST_STATE_NULL; }, 5s)) << "the connection was kept";
        gst_object_unref(webrtc);
    }
}

}  // namespace
}  // namespace rc_net::test
