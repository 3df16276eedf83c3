#include "rc_net/cc.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "rtp_builder.hpp"

namespace {

using rc_net::cc::CcInterceptor;
using rc_net::cc::FeedbackSink;
using rc_net::cc::PacketFeedback;
using rc_net::cc::Status;
using rc_test::Bytes;

// Transport-wide feedback FCI: header, 16-bit chunks, then raw delta bytes.
Bytes fci(std::uint16_t base, std::uint16_t count, std::uint32_t ref, std::vector<std::uint16_t> chunks,
          Bytes deltas, std::uint8_t fb_count = 0) {
    Bytes b{static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base),
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count),
            static_cast<std::uint8_t>(ref >> 16), static_cast<std::uint8_t>(ref >> 8),
            static_cast<std::uint8_t>(ref), fb_count};
    for (auto c : chunks) {
        b.push_back(static_cast<std::uint8_t>(c >> 8));
        b.push_back(static_cast<std::uint8_t>(c));
    }
    b.insert(b.end(), deltas.begin(), deltas.end());
    return b;
}
std::uint16_t run(std::uint8_t sym, std::uint16_t len) { return static_cast<std::uint16_t>((sym << 13) | len); }
Bytes large(std::int16_t units) {
    return {static_cast<std::uint8_t>(static_cast<std::uint16_t>(units) >> 8), static_cast<std::uint8_t>(units)};
}

TEST(TwccParse, run_length_chunk_cut_at_status_count) {
    auto fb = rc_net::cc::parse_twcc_fci(fci(10, 3, 1, {run(1, 100)}, {4, 8, 12}));
    ASSERT_TRUE(fb) << fb.error().message;
    EXPECT_EQ(fb->base_seq, 10);
    EXPECT_EQ(fb->reference_time, 1u);
    EXPECT_EQ(fb->statuses, (std::vector<Status>(3, Status::small_delta)));
    EXPECT_EQ(fb->deltas_us, (std::vector<std::int64_t>{1000, 2000, 3000}));
}

TEST(TwccParse, one_bit_vector_of_fourteen_symbols) {
    // 1 0 1 1 then ten not-received
    const std::uint16_t chunk = 0x8000 | (0b10110000000000);
    auto fb = rc_net::cc::parse_twcc_fci(fci(0, 14, 0, {chunk}, {1, 2, 3}));
    ASSERT_TRUE(fb);
    ASSERT_EQ(fb->statuses.size(), 14u);
    EXPECT_EQ(fb->statuses[0], Status::small_delta);
    EXPECT_EQ(fb->statuses[1], Status::not_received);
    EXPECT_EQ(fb->statuses[3], Status::small_delta);
    EXPECT_EQ(fb->statuses[13], Status::not_received);
    EXPECT_EQ(fb->deltas_us, (std::vector<std::int64_t>{250, 500, 750}));
}

TEST(TwccParse, two_bit_vector_with_large_negative_delta) {
    // small, large, not received, small, then three not received
    const std::uint16_t chunk = 0xC000 | (1 << 12) | (2 << 10) | (0 << 8) | (1 << 6);
    Bytes deltas{4};
    auto l = large(-40);
    deltas.insert(deltas.end(), l.begin(), l.end());
    deltas.push_back(2);
    auto fb = rc_net::cc::parse_twcc_fci(fci(0, 7, 0, {chunk}, deltas));
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->statuses, (std::vector<Status>{Status::small_delta, Status::large_delta, Status::not_received,
                                                 Status::small_delta, Status::not_received, Status::not_received,
                                                 Status::not_received}));
    EXPECT_EQ(fb->deltas_us, (std::vector<std::int64_t>{1000, -10000, 500}));
}

TEST(TwccParse, refuses_truncated_and_reserved_feedback) {
    EXPECT_FALSE(rc_net::cc::parse_twcc_fci(Bytes{0, 1, 0, 1, 0, 0, 0}));           // short header
    EXPECT_FALSE(rc_net::cc::parse_twcc_fci(fci(0, 20, 0, {run(1, 10)}, Bytes(10, 1))));  // chunks short
    EXPECT_FALSE(rc_net::cc::parse_twcc_fci(fci(0, 3, 0, {run(1, 3)}, {1, 2})));    // deltas short
    EXPECT_FALSE(rc_net::cc::parse_twcc_fci(fci(0, 2, 0, {run(2, 2)}, {0, 1, 0})));  // large delta cut
    EXPECT_FALSE(rc_net::cc::parse_twcc_fci(fci(0, 2, 0, {run(3, 2)}, {})));        // reserved symbol
    // Trailing padding is fine.
    EXPECT_TRUE(rc_net::cc::parse_twcc_fci(fci(0, 1, 0, {run(1, 1)}, {1, 0, 0, 0})));
}

TEST(SendHistory, unwraps_across_the_sixteen_bit_wrap) {
    rc_net::cc::SendHistory h;
    EXPECT_EQ(h.record(65534, 0, 1), 65534u);
    EXPECT_EQ(h.record(65535, 0, 1), 65535u);
    EXPECT_EQ(h.record(0, 0, 1), 65536u);
    EXPECT_EQ(h.record(1, 0, 1), 65537u);
    EXPECT_EQ(*h.highest, 65537u);
}

TEST(SendHistory, feedback_base_unwraps_to_nearest) {
    rc_net::cc::SendHistory h;
    h.highest = 70000;
    EXPECT_EQ(h.unwrap_base(65000), 65000u);
    EXPECT_EQ(h.unwrap_base(4000), 69536u);
    h.highest = 100;  // no candidate below zero
    EXPECT_EQ(h.unwrap_base(65500), 65500u);
    h.highest = 65530;  // just before a wrap, feedback after it
    EXPECT_EQ(h.unwrap_base(3), 65539u);
    rc_net::cc::SendHistory empty;
    EXPECT_EQ(empty.unwrap_base(1234), 1234u);
}

TEST(SendHistory, keeps_the_newest_8192) {
    rc_net::cc::SendHistory h;
    for (std::uint32_t i = 0; i < 8192 + 10; ++i) h.record(static_cast<std::uint16_t>(i), i, 1);
    EXPECT_EQ(h.sent.size(), 8192u);
    EXPECT_EQ(h.sent.begin()->first, 10u);
}

struct Fixture : testing::Test {
    std::shared_ptr<FeedbackSink> sink = std::make_shared<FeedbackSink>();
    std::chrono::steady_clock::time_point now{};
    CcInterceptor cc{sink, [this] { return now; }};
};

using CcFeedback = Fixture;

TEST_F(CcFeedback, records_sent_packets_and_reports_them) {
    for (std::uint16_t s = 0; s < 4; ++s) cc.record_sent(s, 1000 * s, 100 + s);
    // 0 received (+1 ms), 1 lost, 2 received (+0.5 ms), 3 received (+2 ms); ref time 2 (=128 ms).
    const std::uint16_t chunk = 0xC000 | (1 << 12) | (0 << 10) | (1 << 8) | (1 << 6);
    EXPECT_EQ(cc.on_feedback_fci(fci(0, 4, 2, {chunk}, {4, 2, 8})), 4u);
    auto got = sink->drain();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (PacketFeedback{0, 0, 129000, 100, true}));
    EXPECT_EQ(got[1], (PacketFeedback{1, 1000, 129000, 101, false}));  // lost: last arrival time
    EXPECT_EQ(got[2], (PacketFeedback{2, 2000, 129500, 102, true}));
    EXPECT_EQ(got[3], (PacketFeedback{3, 3000, 131500, 103, true}));
    EXPECT_EQ(sink->total_seen(), 4u);
}

TEST_F(CcFeedback, the_round_trip_runs_from_the_newest_reported_send_to_the_feedback) {
    EXPECT_FALSE(sink->rtt_us());
    for (std::uint16_t s = 0; s < 4; ++s) cc.record_sent(s, 1000 * s, 100);
    now += std::chrono::milliseconds(70);
    // 0, 1, 2 received, 3 lost: the newest received was sent at 2 ms.
    const std::uint16_t chunk = 0xC000 | (1 << 12) | (1 << 10) | (1 << 8) | (0 << 6);
    cc.on_feedback_fci(fci(0, 4, 0, {chunk}, {4, 4, 4}));
    EXPECT_EQ(sink->rtt_us(), 68'000u);
    // A feedback of losses only tells nothing of the round trip.
    now += std::chrono::milliseconds(500);
    cc.on_feedback_fci(fci(3, 1, 0, {run(0, 1)}, {}));
    EXPECT_EQ(sink->rtt_us(), 68'000u);
}

TEST_F(CcFeedback, negative_arrival_is_stored_as_zero) {
    cc.record_sent(7, 0, 1);
    cc.record_sent(8, 0, 1);
    Bytes deltas = large(-1000);  // -250 ms from a reference of 0
    deltas.push_back(4);
    cc.on_feedback_fci(fci(7, 2, 0, {run(2, 1), run(1, 1)}, deltas));
    auto got = sink->drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].arrival_us, 0);
    EXPECT_EQ(got[1].arrival_us, 0);  // -250 ms + 1 ms is still negative
}

TEST_F(CcFeedback, unknown_sequence_numbers_yield_nothing_but_consume_deltas) {
    cc.record_sent(5, 0, 1);
    // Reports 4 (never sent) and 5, each received.
    cc.on_feedback_fci(fci(4, 2, 0, {run(1, 2)}, {40, 4}));
    auto got = sink->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ext_seq, 5u);
    EXPECT_EQ(got[0].arrival_us, 11000);
}

TEST_F(CcFeedback, same_feedback_twice_yields_records_twice) {
    cc.record_sent(1, 0, 1);
    const Bytes f = fci(1, 1, 0, {run(1, 1)}, {1});
    cc.on_feedback_fci(f);
    cc.on_feedback_fci(f);
    EXPECT_EQ(sink->drain().size(), 2u);
    EXPECT_EQ(sink->total_seen(), 2u);
}

TEST_F(CcFeedback, evicted_packet_yields_no_record) {
    cc.record_sent(0, 0, 1);
    for (std::uint32_t s = 1; s <= 8192; ++s) cc.record_sent(static_cast<std::uint16_t>(s), 0, 1);
    // seq 0 is 8192 behind now, which unwraps forward; report by the 16-bit number of a packet
    // that is gone: 8192 packets above it have pushed it out.
    cc.on_feedback(rc_net::cc::TwccFeedback{0, 1, 0, 0, {Status::small_delta}, {250}});
    auto got = sink->drain();
    EXPECT_TRUE(got.empty());
}

TEST_F(CcFeedback, malformed_feedback_is_dropped_and_counted) {
    cc.record_sent(0, 0, 1);
    EXPECT_EQ(cc.on_feedback_fci(fci(0, 3, 0, {run(1, 3)}, {1})), 0u);
    EXPECT_EQ(cc.on_feedback_fci(Bytes{1, 2}), 0u);
    EXPECT_EQ(cc.malformed_feedback(), 2u);
    EXPECT_EQ(sink->total_seen(), 0u);
}

TEST_F(CcFeedback, feedback_across_the_wrap_finds_unwrapped_packets) {
    for (std::uint32_t s = 65534; s < 65538; ++s) cc.record_sent(static_cast<std::uint16_t>(s), s, 1);
    cc.on_feedback_fci(fci(65535, 3, 0, {run(1, 3)}, {1, 1, 1}));
    auto got = sink->drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ext_seq, 65535u);
    EXPECT_EQ(got[1].ext_seq, 65536u);
    EXPECT_EQ(got[2].ext_seq, 65537u);
    EXPECT_EQ(got[2].send_us, 65537u);
}

TEST_F(CcFeedback, outgoing_packets_recorded_only_under_the_negotiated_id) {
    rc_test::Rtp r{.ext = true, .ext_body = rc_test::padded4(rc_test::one_byte_el(3, {0x00, 0x2A})),
                   .payload = Bytes(100, 1), .padding = 4};
    cc.on_outgoing_rtp(r.bytes());  // no id bound yet
    const std::vector<rc_net::HeaderExt> exts{{2, "urn:other"}, {3, std::string(rc_net::cc::twcc_uri)}};
    cc.bind_local_stream(exts);
    EXPECT_EQ(cc.twcc_id(), 3);
    now += std::chrono::microseconds(1500);
    cc.on_outgoing_rtp(r.bytes());
    rc_test::Rtp bare{.payload = Bytes(10, 1)};
    cc.on_outgoing_rtp(bare.bytes());  // no extension: not recorded
    cc.on_feedback_fci(fci(0x2A, 1, 0, {run(1, 1)}, {0}));
    auto got = sink->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (PacketFeedback{42, 1500, 0, 112, true}));  // 100 payload bytes + 12
}

TEST(FeedbackSinkTest, keeps_newest_4096_and_counts_all) {
    FeedbackSink s;
    std::vector<PacketFeedback> batch(5000);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].ext_seq = i;
    s.append(batch);
    auto got = s.drain();
    ASSERT_EQ(got.size(), 4096u);
    EXPECT_EQ(got.front().ext_seq, 5000u - 4096u);
    EXPECT_EQ(got.back().ext_seq, 4999u);
    EXPECT_EQ(s.total_seen(), 5000u);
    EXPECT_TRUE(s.drain().empty());
}

TEST(FeedbackSinkTest, drain_while_appending_loses_nothing_under_the_cap) {
    FeedbackSink s;
    constexpr int batches = 2000;
    std::thread writer([&] {
        for (int i = 0; i < batches; ++i) {
            PacketFeedback p{static_cast<std::uint64_t>(i), 0, 0, 0, true};
            s.append(std::span(&p, 1));
        }
    });
    std::vector<PacketFeedback> all;
    while (all.size() < batches) {
        auto d = s.drain();
        all.insert(all.end(), d.begin(), d.end());
        if (s.total_seen() == batches && d.empty()) {
            auto rest = s.drain();
            all.insert(all.end(), rest.begin(), rest.end());
            break;
        }
    }
    writer.join();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(batches));
    for (int i = 0; i < batches; ++i) ASSERT_EQ(all[i].ext_seq, static_cast<std::uint64_t>(i));
}

}  // namespace
