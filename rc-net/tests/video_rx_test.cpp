#include "rc_net/video_rx.hpp"

#include <gtest/gtest.h>

#include "rtp_builder.hpp"

namespace {

using namespace std::chrono_literals;
using rc_test::Bytes;
using Clock = std::chrono::steady_clock;

TEST(PliGate, first_at_once_then_one_per_500ms) {
    Clock::time_point now{};
    rc_net::PliGate gate([&] { return now; });
    EXPECT_TRUE(gate.allow());
    now += 100ms;
    EXPECT_FALSE(gate.allow());
    now += 399ms;
    EXPECT_FALSE(gate.allow());
    now += 1ms;
    EXPECT_TRUE(gate.allow());  // 500 ms after the last grant
    now += 499ms;
    EXPECT_FALSE(gate.allow());  // refusals do not move the window
    now += 1ms;
    EXPECT_TRUE(gate.allow());
}

// A receiver with a fake clock, counting what it sends and delivers.
struct Rx : testing::Test {
    Clock::time_point now{};
    std::shared_ptr<rc_net::RxCounters> counters = std::make_shared<rc_net::RxCounters>();
    std::shared_ptr<rc_net::PliGate> gate = std::make_shared<rc_net::PliGate>([this] { return now; });
    int plis = 0;
    bool connection_alive = true;
    bool receiver_alive = true;
    bool backlog_full = false;
    std::vector<Bytes> frames;
    rc_net::VideoReceiver rx{counters, gate,
                             rc_net::VideoReceiver::Hooks{
                                 [this] {
                                     if (!connection_alive) return false;
                                     ++plis;
                                     return true;
                                 },
                                 [this](Bytes&& f) {
                                     if (!receiver_alive) return rc_net::Delivery::gone;
                                     if (backlog_full) return rc_net::Delivery::dropped;
                                     frames.push_back(std::move(f));
                                     return rc_net::Delivery::taken;
                                 }},
                             [this] { return now; }};

    // A one-packet VP8 frame per sequence number, timestamps 3,000 apart.
    bool feed(std::uint16_t seq, bool start = true, bool marker = true) {
        rc_test::Rtp r{.seq = seq, .ts = 3000u * seq, .marker = marker,
                       .payload = {static_cast<std::uint8_t>(start ? 0x10 : 0x00), 0x9D}};
        return rx.on_packet(r.bytes());
    }
    rc_net::RxStats stats() const { return counters->snapshot(); }
};

TEST_F(Rx, wrap_is_no_gap) {
    for (std::uint16_t s : {65534, 65535, 0, 1}) feed(s);
    EXPECT_EQ(stats().pkts, 4u);
    EXPECT_EQ(stats().lost, 0u);
    EXPECT_EQ(stats().gaps, 0u);
}

TEST_F(Rx, gap_that_heals_sends_nothing) {
    feed(10);
    feed(14);
    EXPECT_EQ(stats().gaps, 1u);
    EXPECT_EQ(stats().lost, 3u);
    EXPECT_EQ(rx.seq().missing(), 3u);
    now += 50ms;
    feed(12);
    feed(11);
    now += 100ms;
    feed(13);
    EXPECT_EQ(stats().lost, 0u);
    EXPECT_FALSE(rx.seq().gap_open());
    now += 200ms;
    feed(15);
    EXPECT_EQ(plis, 0);
    EXPECT_EQ(stats().pli_sent, 0u);
    EXPECT_EQ(frames.size(), 6u);  // 10 to 15, in order
}

TEST_F(Rx, unhealed_gap_sends_one_pli_after_200ms) {
    feed(10);
    feed(14);
    now += 199ms;
    feed(15);
    EXPECT_EQ(plis, 0);
    now += 1ms;
    feed(16);
    EXPECT_EQ(plis, 1);
    EXPECT_EQ(stats().pli_sent, 1u);
    EXPECT_EQ(stats().lost, 3u);
    EXPECT_FALSE(rx.seq().gap_open());
    // Packets of that gap arriving afterwards are no longer netted.
    feed(11);
    EXPECT_EQ(stats().lost, 3u);
}

TEST_F(Rx, second_skip_joins_the_open_gap_and_duplicates_count_as_late) {
    feed(10);
    feed(12);
    now += 100ms;
    feed(15);
    EXPECT_EQ(stats().gaps, 1u);
    EXPECT_EQ(stats().lost, 3u);
    feed(15);  // duplicate while the gap is open
    EXPECT_EQ(stats().lost, 2u);
    now += 100ms;  // 200 ms since the first skip
    feed(16);
    EXPECT_EQ(plis, 1);
}

TEST_F(Rx, old_packet_without_gap_changes_only_pkts) {
    feed(10);
    feed(11);
    feed(5);
    EXPECT_EQ(stats().pkts, 3u);
    EXPECT_EQ(stats().lost, 0u);
    EXPECT_EQ(rx.seq().expected(), 12);
}

TEST_F(Rx, gate_refusal_keeps_gap_open_until_it_allows) {
    ASSERT_TRUE(gate->allow());  // an explicit request just went out
    feed(10);
    feed(12);
    now += 300ms;
    feed(13);
    EXPECT_EQ(plis, 0);
    EXPECT_TRUE(rx.seq().gap_open());
    now += 200ms;
    feed(14);
    EXPECT_EQ(plis, 1);
}

TEST_F(Rx, connection_gone_closes_gap_without_counting) {
    connection_alive = false;
    feed(10);
    feed(12);
    now += 250ms;
    feed(13);
    EXPECT_EQ(stats().pli_sent, 0u);
    EXPECT_FALSE(rx.seq().gap_open());
    now += 600ms;
    feed(14);
    EXPECT_EQ(stats().pli_sent, 0u);
}

TEST_F(Rx, assembler_drop_asks_for_keyframe_once_per_window) {
    feed(1, false);  // mid-frame: the assembler discards it
    EXPECT_EQ(frames.size(), 0u);
    feed(2);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(stats().asm_dropped, 1u);
    EXPECT_EQ(plis, 1);
    now += 300ms;
    feed(3, false);
    feed(4);
    EXPECT_EQ(stats().asm_dropped, 2u);
    EXPECT_EQ(plis, 1);  // the gate refused; no later request for these drops
    now += 300ms;
    feed(5);
    EXPECT_EQ(plis, 1);
}

// A whole frame the session had no room for leaves the decoder without its
// reference: the picture needs a keyframe, asked through the same gate.
TEST_F(Rx, frame_without_room_in_the_backlog_asks_for_keyframe_once_per_window) {
    backlog_full = true;
    EXPECT_TRUE(feed(1));
    EXPECT_EQ(frames.size(), 0u);
    EXPECT_EQ(plis, 1);
    now += 300ms;
    feed(2);
    EXPECT_EQ(plis, 1);  // the gate refused
    now += 300ms;
    feed(3);
    EXPECT_EQ(plis, 2);
    backlog_full = false;
    now += 600ms;
    feed(4);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(plis, 2);
}

TEST_F(Rx, receiver_gone_ends_the_receive) {
    EXPECT_TRUE(feed(1));
    receiver_alive = false;
    EXPECT_FALSE(feed(2));
}

TEST_F(Rx, malformed_rtp_is_ignored) {
    EXPECT_TRUE(rx.on_packet(Bytes{1, 2, 3}));
    EXPECT_EQ(stats().pkts, 0u);
    EXPECT_EQ(rx.malformed_rtp(), 1u);
}

// A stream that leaves the assembler's window (a jump of 32,768 or more reads
// as far behind) or moves to another SSRC would otherwise be "late" or
// ignored for good: the picture froze while the session looked alive.
TEST(Resync, stream_that_jumps_or_moves_is_followed_anew_with_one_keyframe_request) {
    constexpr std::uint32_t old_ssrc = 0x11223344, new_ssrc = 0x55667788;
    struct Step {
        std::uint32_t ssrc;
        std::uint16_t seq;
    };
    struct Case {
        const char* name;
        std::vector<Step> after;  // what follows packets 100 to 109 of old_ssrc
        std::size_t frames_after;
        int plis;
        std::uint32_t ssrc;  // the track's SSRC at the end
    };
    auto run_of = [](std::uint32_t ssrc, std::uint16_t from, int n) {
        std::vector<Step> v;
        for (int i = 0; i < n; ++i) v.push_back({ssrc, static_cast<std::uint16_t>(from + i)});
        return v;
    };
    auto cat = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        // The first two packets of the jump are set aside; from the third on it is the stream.
        {"jump of 40000", run_of(old_ssrc, 40110, 6), 4, 1, old_ssrc},
        {"jump of 32768", run_of(old_ssrc, 32878, 6), 4, 1, old_ssrc},
        {"new ssrc", run_of(new_ssrc, 500, 6), 4, 1, new_ssrc},
        // A lone stray packet is only late: the stream goes on untouched.
        {"stray packet", cat({{old_ssrc, 40000}}, run_of(old_ssrc, 110, 5)), 5, 0, old_ssrc},
        {"stray ssrc", cat({{new_ssrc, 7}, {new_ssrc, 8}}, run_of(old_ssrc, 110, 5)), 5, 0, old_ssrc},
        // Two streams taking turns never make a run: the first one stays.
        {"interleaved", cat(cat({{new_ssrc, 7}, {old_ssrc, 110}, {new_ssrc, 8}, {old_ssrc, 111}}, {{new_ssrc, 9}}),
                            {{old_ssrc, 112}}),
         3, 0, old_ssrc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point now{};
        auto counters = std::make_shared<rc_net::RxCounters>();
        auto gate = std::make_shared<rc_net::PliGate>([&] { return now; });
        int plis = 0;
        std::size_t frames = 0;
        std::vector<std::uint32_t> ssrcs;
        rc_net::VideoReceiver::Hooks hooks{[&] { return ++plis, true; },
                                           [&](Bytes&&) { return ++frames, rc_net::Delivery::taken; },
                                           [&](std::uint32_t s) { ssrcs.push_back(s); }};
        rc_net::VideoReceiver rx(counters, gate, std::move(hooks), [&] { return now; });
        auto feed = [&](Step st) {
            now += 33ms;
            rc_test::Rtp r{.seq = st.seq, .ts = 3000u * st.seq, .marker = true, .ssrc = st.ssrc,
                           .payload = {0x10, 0x9D}};
            ASSERT_TRUE(rx.on_packet(r.bytes()));
        };
        for (const auto& st : run_of(old_ssrc, 100, 10)) feed(st);
        ASSERT_EQ(frames, 10u);
        now += 1s;  // the gate is open again
        for (const auto& st : c.after) feed(st);
        EXPECT_EQ(frames - 10, c.frames_after);
        EXPECT_EQ(plis, c.plis);
        ASSERT_FALSE(ssrcs.empty());
        EXPECT_EQ(ssrcs.back(), c.ssrc);
        EXPECT_EQ(counters->snapshot().lost, 0u) << "a jump is not a gap of lost packets";
    }
}

TEST(RequestKeyframe, needs_the_remote_track_then_honours_the_gate) {
    Clock::time_point now{};
    rc_net::PliGate gate([&] { return now; });
    rc_net::RxCounters counters;
    std::vector<std::uint32_t> written;
    auto write = [&](std::uint32_t ssrc) -> rc_net::Result<void> {
        written.push_back(ssrc);
        return {};
    };
    auto none = rc_net::request_keyframe(0, gate, counters, write);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no remote video track yet");
    EXPECT_EQ(rc_net::request_keyframe(0xABC, gate, counters, write).value(), true);
    now += 100ms;
    EXPECT_EQ(rc_net::request_keyframe(0xABC, gate, counters, write).value(), false);
    EXPECT_EQ(written, (std::vector<std::uint32_t>{0xABC}));
    EXPECT_EQ(counters.pli_sent.load(), 1u);
}

TEST(RequestKeyframe, failed_write_is_returned_and_not_counted) {
    rc_net::PliGate gate;
    rc_net::RxCounters counters;
    auto r = rc_net::request_keyframe(5, gate, counters,
                                      [](std::uint32_t) -> rc_net::Result<void> { return rc_net::fail("flushing"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "flushing");
    EXPECT_EQ(counters.pli_sent.load(), 0u);
    EXPECT_FALSE(gate.allow());  // the grant was used up all the same
}

TEST(PliReceived, raises_flag_and_counts) {
    std::atomic<bool> flag{false};
    rc_net::RxCounters counters;
    rc_net::on_pli_received(flag, counters);
    rc_net::on_pli_received(flag, counters);
    EXPECT_TRUE(flag.exchange(false));
    EXPECT_EQ(counters.snapshot(), (rc_net::RxStats{0, 0, 0, 0, 0, 2}));
}

}  // namespace
