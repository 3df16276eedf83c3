// The capture clock stamp over the road a demo picture takes: synthetic
// frame -> I420 -> VP8 -> decode -> (the JPEG ladder's shrink) -> JPEG q70 ->
// grey decode -> stamp.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <rc_codec/convert.hpp>
#include <rc_codec/vp8.hpp>

#include "host/capture/frame_stamp.hpp"
#include "host/capture/synth_source.hpp"
#include "viewer/jpegctl.hpp"

using namespace quorlink_desktop;

namespace {

std::vector<std::uint8_t> jpeg_of_i420(std::span<const std::uint8_t> i420, std::uint32_t w, std::uint32_t h) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    int rc = tjCompressFromYUV(tj, i420.data(), int(w), 1, int(h), TJSAMP_420, &buf, &size, 70, TJFLAG_FASTDCT);
    std::vector<std::uint8_t> out;
    if (rc == 0) out.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// Frames `first_ms`, +33, ... through one encoder at a real-time bitrate; the
// JPEG of the last decoded picture, shrunk to `jpeg_width` when narrower.
std::vector<std::uint8_t> road(std::vector<host::Frame> frames, std::uint32_t jpeg_width) {
    const auto w = static_cast<std::uint32_t>(frames[0].width), h = static_cast<std::uint32_t>(frames[0].height);
    rc_codec::EncoderOpts opts;
    opts.cpu_used = -8;
    auto enc = rc_codec::Vp8Encoder::with_opts(w, h, 2500, opts);
    auto dec = rc_codec::Vp8Decoder::create();
    EXPECT_TRUE(enc && dec);
    if (!enc || !dec) return {};
    std::vector<std::uint8_t> i420;
    std::uint32_t dw = 0, dh = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto yuv = rc_codec::bgra_to_i420(frames[i].bgra, w, h, std::size_t{w} * 4);
        auto vp8 = enc->encode(yuv, std::int64_t(i), i == 0);
        EXPECT_TRUE(vp8);
        if (!vp8 || vp8->data.empty()) continue;
        auto pic = dec->decode(vp8->data, w, h);
        EXPECT_TRUE(pic);
        if (!pic) continue;
        i420.assign(pic->i420.begin(), pic->i420.end());
        dw = pic->width;
        dh = pic->height;
    }
    if (i420.empty()) return {};
    if (jpeg_width < dw) {
        auto small = jpegctl::downscale_i420(i420, dw, dh, jpeg_width);
        return jpeg_of_i420(small.i420, small.width, small.height);
    }
    return jpeg_of_i420(i420, dw, dh);
}

std::vector<host::Frame> stamped_frames(std::uint32_t capture_height, std::uint32_t first_ms, int count) {
    host::SynthCanvas canvas("", capture_height);
    std::vector<host::Frame> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(canvas.frame(std::uint64_t(i)));
        host::write_clock_stamp(frames.back(), first_ms + std::uint32_t(i) * 33);
    }
    return frames;
}

}  // namespace

TEST(ClockStamp, reads_back_from_the_jpeg_after_a_vp8_round_trip) {
    struct Case {
        std::uint32_t capture_height, jpeg_width;
        std::uint32_t first_ms;
    };
    const Case cases[] = {
        {720, 1280, 0xA5C3'0F01u},   // 1280x800, every other bit set, both rows in use
        {1080, 1920, 0xFFFF'FFC0u},  // 1920x1200, the last frames cross the 32-bit wrap
        {1080, 1280, 0x0000'0001u},  // 1920x1200 shrunk by a third before the JPEG
        {1440, 1920, 0x8000'0000u},  // 2560x1600 through the ladder's last rung
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capture_height << "p -> JPEG " << c.jpeg_width << " wide");
        const int count = 8;
        auto jpeg = road(stamped_frames(c.capture_height, c.first_ms, count), c.jpeg_width);
        ASSERT_FALSE(jpeg.empty());
        auto stamp = host::read_clock_stamp_jpeg(jpeg);
        ASSERT_TRUE(stamp.has_value());
        EXPECT_EQ(*stamp, c.first_ms + (count - 1) * 33u);
    }
}

TEST(ClockStamp, damaged_or_missing_stamps_read_as_none) {
    // A complement block painted like its bit: that bit no longer checks.
    auto damaged = stamped_frames(720, 0x1234'5678u, 1);
    auto& f = damaged[0];
    const std::uint32_t block = host::clock_stamp_block_px(f.width);
    const std::size_t stride = f.width * 4;
    // Bit 3 of 0x...78 is 1 (white); its complement sits in the second row.
    for (std::uint32_t y = block; y < 2 * block; ++y)
        for (std::uint32_t x = 3 * block; x < 4 * block; ++x)
            for (int ch = 0; ch < 3; ++ch) f.bgra[y * stride + x * 4 + ch] = 255;
    auto jpeg = road(damaged, 1280);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(host::read_clock_stamp_jpeg(jpeg), std::nullopt);

    // An unstamped picture and bytes that are no JPEG.
    host::SynthCanvas canvas("", 720);
    EXPECT_EQ(host::read_clock_stamp_jpeg(road({canvas.frame(0)}, 1280)), std::nullopt);
    const std::vector<std::uint8_t> junk{0xFF, 0xD8, 0x00, 0x01};
    EXPECT_EQ(host::read_clock_stamp_jpeg(junk), std::nullopt);
    EXPECT_EQ(host::read_clock_stamp_jpeg({}), std::nullopt);
}

TEST(ClockStamp, age_is_modulo_two_to_the_32_and_never_negative) {
    struct Case {
        std::uint32_t stamp;
        std::uint64_t at_ms;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {1000, 0x19'0000'0000ull + 1042, 42},         // only the low 32 bits of the clock count
        {0xFFFF'FFF0u, 0x1A'0000'0010ull, 0x20},      // the clock wrapped between capture and JPEG
        {5000, 0x19'0000'0000ull + 5000, 0},
        {5000, 0x19'0000'0000ull + 4999, std::nullopt},  // stamped after the JPEG: no figure
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stamp << " at " << c.at_ms);
        EXPECT_EQ(host::clock_stamp_age_ms(c.stamp, c.at_ms), c.want);
    }
}
