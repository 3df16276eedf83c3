// VP8 encoder and decoder through the vpxs_ adapter: round trips, the
// adapter's codes and texts, the decoder's bounds and its reused buffer, and
// corrupt input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rc_codec/convert.hpp"
#include "rc_codec/vp8.hpp"
#include "rc_codec/vpxs.h"
#include "screen_content.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using rc_codec::EncoderOpts;
using rc_codec::Vp8Decoder;
using rc_codec::Vp8Encoder;

// The host loop's real-time settings, at the fastest speed the tests can use.
constexpr EncoderOpts realtime_opts{.cpu_used = -6, .max_intra_bitrate_pct = 0, .fps = 30,
                                    .screen_content = 0, .max_q = 0};

Bytes screen_i420(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
    return rc_codec::bgra_to_i420(rc_codec::testing::screen_frame(w, h, t), w, h, 4 * w);
}

double psnr_y(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t n) {
    double se = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

// A few frames of the synthetic desktop, encoded from pts 0 on.
std::vector<rc_codec::EncodedFrame> encode_frames(std::uint32_t w, std::uint32_t h, int count) {
    auto enc = Vp8Encoder::with_opts(w, h, 1500, realtime_opts);
    EXPECT_TRUE(enc);
    std::vector<rc_codec::EncodedFrame> out;
    for (int t = 0; t < count; ++t) out.push_back(enc->encode(screen_i420(w, h, t), t, false).value());
    return out;
}

struct RoundTrip {
    std::uint32_t w, h, kbps;
};

TEST(Vp8, round_trip_keeps_screen_content_sharp) {
    const RoundTrip rows[] = {{1280, 720, 4000}, {1920, 1080, 4000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.w << "x" << row.h);
        auto enc = Vp8Encoder::with_opts(row.w, row.h, row.kbps, realtime_opts);
        ASSERT_TRUE(enc) << enc.error().message;
        auto dec = Vp8Decoder::create();
        ASSERT_TRUE(dec);
        double last_psnr = 0;
        int decoded = 0;
        for (int t = 0; t < 10; ++t) {
            Bytes src = screen_i420(row.w, row.h, t);
            auto frame = enc->encode(src, t, false);
            ASSERT_TRUE(frame) << frame.error().message;
            if (t == 0) {
                EXPECT_TRUE(frame->keyframe);
            }
            if (frame->data.empty()) continue;  // rate control may skip one
            auto pic = dec->decode(frame->data, row.w, row.h);
            ASSERT_TRUE(pic) << pic.error().message;
            ASSERT_EQ(pic->width, row.w);
            ASSERT_EQ(pic->height, row.h);
            ASSERT_EQ(pic->i420.size(), rc_codec::i420_size(row.w, row.h));
            last_psnr = psnr_y(src, pic->i420, std::size_t{row.w} * row.h);
            ++decoded;
        }
        EXPECT_GE(decoded, 8);
        EXPECT_GE(last_psnr, 30.0);
        EXPECT_TRUE(enc->last_qp().has_value());
        EXPECT_LE(*enc->last_qp(), 63);
    }
}

TEST(Vp8, odd_sizes_round_trip_as_packed_i420) {
    const std::uint32_t w = 33, h = 17;
    auto frames = encode_frames(w, h, 1);
    auto dec = Vp8Decoder::create().value();
    auto pic = dec.decode(frames[0].data, w, h);
    ASSERT_TRUE(pic) << pic.error().message;
    EXPECT_EQ(pic->width, w);
    EXPECT_EQ(pic->height, h);
    EXPECT_EQ(pic->i420.size(), rc_codec::i420_size(w, h));  // 561 + 2 * 17 * 9
}

TEST(Vp8, forced_keyframe_is_a_keyframe) {
    const std::uint32_t w = 320, h = 192;
    auto enc = Vp8Encoder::with_opts(w, h, 800, realtime_opts).value();
    for (int t = 0; t < 6; ++t) {
        const bool force = t == 3;
        auto f = enc.encode(screen_i420(w, h, t), t, force).value();
        ASSERT_FALSE(f.data.empty()) << "frame " << t;
        EXPECT_EQ(f.keyframe, t == 0 || force) << "frame " << t;
    }
}

TEST(Vp8, pts_in_frames_holds_the_target_bitrate) {
    // The time base is 1/fps: pts advances by one per frame. (Larger steps
    // make libvpx see a lower frame rate and overshoot its budget.)
    const std::uint32_t w = 640, h = 360, kbps = 1000, fps = 30, frames = 90;
    auto enc = Vp8Encoder::with_opts(w, h, kbps, realtime_opts).value();
    std::size_t bytes = 0;
    for (std::uint32_t t = 0; t < frames; ++t) {
        // Motion everywhere so that rate control has to spend the budget.
        Bytes src = screen_i420(w, h, t);
        std::mt19937 rng(t);
        for (std::size_t i = 0; i < std::size_t{w} * h; ++i) src[i] = static_cast<std::uint8_t>(src[i] ^ (rng() & 15));
        bytes += enc.encode(src, t, false).value().data.size();
    }
    const double achieved_kbps = bytes * 8.0 / (double(frames) / fps) / 1000.0;
    EXPECT_GT(achieved_kbps, 0.5 * kbps);
    EXPECT_LT(achieved_kbps, 1.5 * kbps);
}

TEST(Vp8, encode_refuses_a_short_i420_buffer) {
    const std::uint32_t w = 64, h = 48;
    auto enc = Vp8Encoder::with_opts(w, h, 300, realtime_opts).value();
    const std::size_t need = rc_codec::i420_size(w, h);
    Bytes i420(need - 1, 128);
    auto r = enc.encode(i420, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "i420 too small: 4607 < 4608");
    i420.push_back(128);
    EXPECT_TRUE(enc.encode(i420, 0, false));
}

TEST(Vp8, encoder_build_failure_has_its_text) {
    const struct {
        std::uint32_t w, h, kbps;
    } rows[] = {{0, 0, 1000}, {16384, 16, 1000}, {64, 48, 3'000'000'000u}};
    for (const auto& row : rows) {
        auto r = Vp8Encoder::with_opts(row.w, row.h, row.kbps, realtime_opts);
        ASSERT_FALSE(r) << row.w << "x" << row.h << " at " << row.kbps;
        EXPECT_EQ(r.error().message, "vpxs_enc_new failed");
    }
}

TEST(Vp8, set_bitrate_and_max_q_codes) {
    auto enc = Vp8Encoder::with_opts(64, 48, 300, realtime_opts).value();
    struct Row {
        std::function<rc_codec::Result<void>()> call;
        const char* error;  // nullptr: succeeds
    };
    const Row rows[] = {
        {[&] { return enc.set_bitrate(0); }, "vpxs_enc_set_bitrate(0) failed (-1)"},
        {[&] { return enc.set_bitrate(300); }, nullptr},  // unchanged
        {[&] { return enc.set_bitrate(500); }, nullptr},
        {[&] { return enc.set_bitrate(500); }, nullptr},  // same twice
        {[&] { return enc.set_bitrate(3'000'000'000u); }, "vpxs_enc_set_bitrate(3000000000) failed (-1)"},
        {[&] { return enc.set_max_q(1); }, "vpxs_enc_set_max_q(1) failed (-1)"},
        {[&] { return enc.set_max_q(64); }, "vpxs_enc_set_max_q(64) failed (-1)"},
        {[&] { return enc.set_max_q(2); }, nullptr},
        {[&] { return enc.set_max_q(63); }, nullptr},
        {[&] { return enc.set_max_q(63); }, nullptr},
        {[&] { return enc.set_min_q(1); }, "vpxs_enc_set_min_q(1) failed (-1)"},
        {[&] { return enc.set_min_q(64); }, "vpxs_enc_set_min_q(64) failed (-1)"},
        {[&] { return enc.set_min_q(40); }, nullptr},
        {[&] { return enc.set_max_q(20); }, nullptr},  // the floor comes down with it
        {[&] { return enc.set_min_q(30); }, nullptr},  // taken as the ceiling
        {[&] { return enc.set_max_q(63); }, nullptr},
        {[&] { return enc.set_min_q(2); }, nullptr},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto r = rows[i].call();
        if (rows[i].error) {
            ASSERT_FALSE(r) << "row " << i;
            EXPECT_EQ(r.error().message, rows[i].error);
        } else {
            EXPECT_TRUE(r) << "row " << i << ": " << r.error().message;
        }
    }
    EXPECT_TRUE(enc.encode(Bytes(rc_codec::i420_size(64, 48), 90), 0, false));
}

TEST(Vp8, the_quantizer_stays_between_floor_and_ceiling) {
    const std::uint32_t w = 320, h = 192;
    const Bytes picture = screen_i420(w, h, 0);
    const struct {
        std::int32_t min_q, max_q, lowest, highest;
    } rows[] = {{50, 63, 50, 63}, {2, 20, 0, 20}, {40, 30, 0, 30}};
    for (const auto& row : rows) {
        auto enc = Vp8Encoder::with_opts(w, h, 5000, realtime_opts).value();
        ASSERT_TRUE(enc.set_max_q(row.max_q));
        ASSERT_TRUE(enc.set_min_q(row.min_q));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(enc.encode(picture, i, i == 0));
            auto q = enc.last_qp();
            ASSERT_TRUE(q);
            EXPECT_GE(*q, row.lowest) << row.min_q << ".." << row.max_q << " frame " << i;
            EXPECT_LE(*q, row.highest) << row.min_q << ".." << row.max_q << " frame " << i;
        }
    }
}

TEST(Vp8, adapter_refuses_null_states) {
    const std::uint8_t* out = nullptr;
    std::size_t len = 1;
    int key = 1;
    unsigned w = 0, h = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(vpxs_enc_set_bitrate(nullptr, 100), -1);
    EXPECT_EQ(vpxs_enc_set_max_q(nullptr, 40), -1);
    EXPECT_EQ(vpxs_enc_set_min_q(nullptr, 40), -1);
    EXPECT_EQ(vpxs_enc_last_qp(nullptr), -1);
    EXPECT_EQ(vpxs_enc_frame(nullptr, &byte, 0, 0, &out, &len, &key), -1);
    EXPECT_EQ(vpxs_dec_frame(nullptr, &byte, 1, &byte, 1, &w, &h), -1);
    vpxs_enc_free(nullptr);
    vpxs_dec_free(nullptr);
}

TEST(Vp8, decode_beyond_the_bounds_fails_with_minus_3) {
    const std::uint32_t w = 320, h = 192;
    auto frames = encode_frames(w, h, 1);
    auto dec = Vp8Decoder::create().value();
    struct Row {
        std::uint32_t max_w, max_h;
        bool ok;
    } rows[] = {
        {1920, 1080, true},  // grows the reused buffer
        {319, 192, false},   // the bounds count, not the larger buffer
        {320, 191, false},
        {320, 192, true},
        {0, 0, false},
    };
    for (const auto& row : rows) {
        // The keyframe decodes again and again; only the bounds change.
        auto r = dec.decode(frames[0].data, row.max_w, row.max_h);
        if (row.ok) {
            ASSERT_TRUE(r) << row.max_w << "x" << row.max_h << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << row.max_w << "x" << row.max_h;
            EXPECT_EQ(r.error().message, "vpxs_dec_frame failed (-3)");
        }
    }
}

TEST(Vp8, decoder_reuses_its_buffer) {
    const std::uint32_t w = 320, h = 192;
    auto frames = encode_frames(w, h, 3);
    auto dec = Vp8Decoder::create().value();
    auto a = dec.decode(frames[0].data, w, h).value();
    const std::uint8_t* first = a.i420.data();
    for (int i = 1; i < 3; ++i) {
        auto p = dec.decode(frames[i].data, w, h).value();
        EXPECT_EQ(p.i420.data(), first);
        EXPECT_EQ(p.i420.size(), rc_codec::i420_size(w, h));
    }
}

// Bad input from the network is data, not a crash: each row must fail (or,
// where libvpx may accept damaged data, give a picture within the bounds),
// and the decoder must then decode a good keyframe again.
TEST(Vp8, corrupt_input_gives_an_error_not_a_crash) {
    const std::uint32_t w = 320, h = 192;
    auto frames = encode_frames(w, h, 2);
    const Bytes& key = frames[0].data;
    const Bytes& inter = frames[1].data;
    ASSERT_GT(key.size(), 1000u);
    ASSERT_GT(inter.size(), 10u);

    auto prefix = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); };
    auto flip = [](Bytes b, std::size_t byte, int bit) {
        b[byte] ^= static_cast<std::uint8_t>(1 << bit);
        return b;
    };
    auto noise = [](std::size_t n, unsigned seed) {
        Bytes b(n);
        std::mt19937 rng(seed);
        for (auto& v : b) v = static_cast<std::uint8_t>(rng());
        return b;
    };
    enum Expect { error, error_or_in_bounds };
    struct Row {
        const char* name;
        Bytes data;
        bool after_keyframe;  // decoder primed with a good keyframe first
        Expect expect;
    };
    const Row rows[] = {
        {"empty", {}, false, error},
        {"keyframe, 1 byte", prefix(key, 1), false, error},
        {"keyframe, tag only", prefix(key, 3), false, error},
        {"keyframe, header only", prefix(key, 10), false, error},
        {"keyframe, 100 bytes", prefix(key, 100), false, error},
        {"keyframe, half", prefix(key, key.size() / 2), false, error},
        {"keyframe, one byte short", prefix(key, key.size() - 1), false, error},
        {"inter frame without a keyframe", inter, false, error},
        {"inter frame, 10 %", prefix(inter, inter.size() / 10), true, error_or_in_bounds},
        {"inter frame, half", prefix(inter, inter.size() / 2), true, error_or_in_bounds},
        {"random 16 bytes", noise(16, 1), false, error},
        {"random 1000 bytes", noise(1000, 2), false, error},
        {"random 100000 bytes", noise(100000, 3), false, error},
        {"random 1000 bytes after a keyframe", noise(1000, 4), true, error_or_in_bounds},
        {"keyframe flag flipped", flip(key, 0, 0), false, error},
        {"start code flipped", flip(key, 3, 0), false, error},
        {"start code flipped (last byte)", flip(key, 5, 7), false, error},
        {"width flipped up", flip(key, 7, 0), false, error_or_in_bounds},
        {"width flipped down", flip(key, 6, 7), false, error_or_in_bounds},
        {"height flipped", flip(key, 9, 0), false, error_or_in_bounds},
        {"scale bits flipped", flip(key, 7, 7), false, error_or_in_bounds},
        {"first partition size flipped", flip(key, 2, 7), false, error_or_in_bounds},
        {"header data flipped", flip(key, 12, 3), false, error_or_in_bounds},
        {"coefficients flipped", flip(key, 100, 5), false, error_or_in_bounds},
        {"last byte flipped", flip(key, key.size() - 1, 0), false, error_or_in_bounds},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto dec = Vp8Decoder::create().value();
        if (row.after_keyframe) {
            ASSERT_TRUE(dec.decode(key, w, h));
        }
        auto r = dec.decode(row.data, w, h);
        if (r) {
            EXPECT_EQ(row.expect, error_or_in_bounds) << "decoded";
            EXPECT_LE(r->width, w);
            EXPECT_LE(r->height, h);
            EXPECT_EQ(r->i420.size(), rc_codec::i420_size(r->width, r->height));
        } else {
            EXPECT_EQ(r.error().message.rfind("vpxs_dec_frame failed (", 0), 0u) << r.error().message;
        }
        auto again = dec.decode(key, w, h);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->width, w);
    }
}

}  // namespace
