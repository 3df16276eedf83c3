// VP8 encoder and decoder of the host encode loop and the viewer decode thread.
// Each wraps one vpxs_ adapter handle and owns it; errors are results whose
// text names the adapter call and its code. An encoder or decoder is used by
// one thread at a time; it may move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rc_codec/error.hpp"
#include "rc_codec/sizes.hpp"

struct vpxs_enc;
struct vpxs_dec;

namespace rc_codec {

struct EncoderOpts {
    std::int32_t cpu_used = 0;               // libvpx speed setting (-16..16; negative: real-time speeds)
    std::int32_t max_intra_bitrate_pct = 0;  // keyframe cap in % of the per-frame budget; 0 = libvpx's default
    std::int32_t fps = 30;                   // time base 1/fps; <= 0 means 30
    std::int32_t screen_content = 0;         // libvpx screen-content mode; 0 = off
    std::int32_t max_q = 0;                  // quantizer ceiling; outside 2..63 means 63
};

// One VP8 frame; empty bytes mean the encoder's rate control skipped the frame.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    bool keyframe = false;
};

class Vp8Encoder {
public:
    // Real-time CBR encoder, one thread. Fails with "vpxs_enc_new failed".
    static Result<Vp8Encoder> with_opts(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t bitrate_kbps, const EncoderOpts& opts);

    // i420 is the packed I420 picture of the encoder's size (longer input is
    // fine). pts counts units of the time base 1/fps: one per frame, not a
    // 90 kHz clock (libvpx derives its frame rate, hence its bit budget, from
    // the pts gaps).
    Result<EncodedFrame> encode(std::span<const std::uint8_t> i420, std::int64_t pts,
                                bool force_keyframe);

    Result<void> set_bitrate(std::uint32_t kbps);
    Result<void> set_max_q(std::int32_t q);
    // The quantizer floor (2..63), never above the ceiling.
    Result<void> set_min_q(std::int32_t q);
    // The last frame's quantizer (0..63), or none.
    std::optional<std::int32_t> last_qp() const;

    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }

private:
    struct Free {
        void operator()(vpxs_enc* s) const;
    };
    Vp8Encoder(vpxs_enc* handle, std::uint64_t width, std::uint64_t height)
        : handle_(handle), width_(width), height_(height) {}

    std::unique_ptr<vpxs_enc, Free> handle_;
    std::uint64_t width_;
    std::uint64_t height_;
};

// A decoded picture: packed I420 of width x height. The bytes live in the
// decoder and stay valid until its next decode call, whatever that call's
// outcome; copy them to keep them longer.
struct DecodedFrame {
    std::span<const std::uint8_t> i420;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Vp8Decoder {
public:
    // Fails with "vpxs_dec_new failed".
    static Result<Vp8Decoder> create();

    // Decodes one compressed frame whose picture may be at most
    // max_width x max_height; a larger one fails with code -3. Failures read
    // "vpxs_dec_frame failed ({code})". Corrupt input fails too, or, where
    // libvpx takes damaged data for valid, gives a damaged picture within the
    // bounds; it is never read or written out of bounds.
    Result<DecodedFrame> decode(std::span<const std::uint8_t> data, std::uint32_t max_width,
                                std::uint32_t max_height);

private:
    struct Free {
        void operator()(vpxs_dec* s) const;
    };
    explicit Vp8Decoder(vpxs_dec* handle) : handle_(handle) {}

    std::unique_ptr<vpxs_dec, Free> handle_;
    // Reused across frames and grown when the bounds grow: zero-filling a
    // fresh full-size buffer per frame costs more than the copy out.
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t buf_cap_ = 0;
};

}  // namespace rc_codec
