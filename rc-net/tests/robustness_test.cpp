// Random and mutated bytes through every parser that sees network input:
// nothing may crash, hang or read out of bounds (run under the sanitizers).
#include <random>

#include <gtest/gtest.h>

#include "rc_net/cc.hpp"
#include "rc_net/datachannel.hpp"
#include "rc_net/playout.hpp"
#include "rc_net/rtp.hpp"
#include "rc_net/video_rx.hpp"
#include "rtp_builder.hpp"

namespace {

using rc_test::Bytes;

struct Noise {
    std::mt19937 rng{12345};
    Bytes random(std::size_t max_len) {
        Bytes b(std::uniform_int_distribution<std::size_t>(0, max_len)(rng));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }
    // A valid packet with a few bytes flipped or the tail cut.
    Bytes mutate(Bytes b) {
        const int flips = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < flips && !b.empty(); ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        if (!b.empty() && rng() % 4 == 0) b.resize(rng() % b.size());
        return b;
    }
};

Bytes sample_rtp(std::uint16_t seq) {
    rc_test::Rtp r{.seq = seq, .ts = 3000u * seq, .marker = seq % 3 == 0, .csrcs = {1},
                   .ext = true, .ext_body = rc_test::padded4(rc_test::one_byte_el(1, {0, static_cast<std::uint8_t>(seq)})),
                   .payload = {0x90, 0xE0, 0x80, static_cast<std::uint8_t>(seq), 0x01, 0x40, 0x9D, 0x01, 0x2A},
                   .padding = static_cast<std::uint8_t>(seq % 2 ? 2 : 0)};
    return r.bytes();
}

TEST(Robustness, rtp_helpers_survive_garbage) {
    Noise n;
    for (int i = 0; i < 20000; ++i) {
        const Bytes b = i % 2 ? n.random(64) : n.mutate(sample_rtp(static_cast<std::uint16_t>(i)));
        (void)rc_net::parse_rtp(b);
        (void)rc_net::find_header_ext(b, static_cast<std::uint8_t>(i % 16));
        (void)rc_net::read_twcc_seq(b, 1);
        if (auto out = rc_net::with_one_byte_ext(b, 2, Bytes{0, 0, 0x1E})) {
            auto v = rc_net::parse_rtp(*out);
            ASSERT_TRUE(v);  // a stamped packet is always well formed
            auto d = rc_net::find_header_ext(*out, 2);
            ASSERT_TRUE(d);
            ASSERT_EQ(d->size(), 3u);
        }
    }
}

TEST(Robustness, feedback_parser_survives_garbage) {
    Noise n;
    auto sink = std::make_shared<rc_net::cc::FeedbackSink>();
    rc_net::cc::CcInterceptor cc(sink);
    for (std::uint16_t s = 0; s < 2000; ++s) cc.record_sent(s, s, 100);
    for (int i = 0; i < 20000; ++i) cc.on_feedback_fci(n.random(40));
    EXPECT_GT(cc.malformed_feedback(), 0u);
    EXPECT_LE(sink->drain().size(), rc_net::cc::FeedbackSink::capacity);
}

TEST(Robustness, data_channel_survives_garbage) {
    Noise n;
    rc_net::DcInbox in;
    const std::string key = R"({"t":"k","code":30,"down":true})";
    const auto as_text = [](const Bytes& b) {
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    for (int i = 0; i < 20000; ++i) {
        const Bytes b = n.random(32);
        (void)in.on_binary(b);
        (void)in.on_text(as_text(b));
        (void)in.on_text(as_text(n.mutate(Bytes(key.begin(), key.end()))));
    }
    EXPECT_GT(in.refused_texts(), 0u);
}

TEST(Robustness, video_receive_survives_garbage_and_keeps_memory_bounded) {
    Noise n;
    auto counters = std::make_shared<rc_net::RxCounters>();
    auto gate = std::make_shared<rc_net::PliGate>();
    std::size_t frames = 0;
    rc_net::VideoReceiver rx(counters, gate,
                             {[] { return true; }, [&](Bytes&&) {
                                  ++frames;
                                  return rc_net::Delivery::taken;
                              }});
    for (int i = 0; i < 50000; ++i) {
        Bytes b = n.mutate(sample_rtp(static_cast<std::uint16_t>(i * (i % 7 == 0 ? 97 : 1))));
        ASSERT_TRUE(rx.on_packet(b));
        ASSERT_LE(rx.assembler().buffered(), 2u * rc_net::Vp8Assembler::late_window);
    }
    EXPECT_GT(counters->pkts.load(), 0u);
}

}  // namespace
