#include "rc_codec/vp8.hpp"

#include <algorithm>
#include <climits>

#include "rc_codec/vpxs.h"

namespace rc_codec {

void Vp8Encoder::Free::operator()(vpxs_enc* s) const { vpxs_enc_free(s); }
void Vp8Decoder::Free::operator()(vpxs_dec* s) const { vpxs_dec_free(s); }

namespace {
// The adapter takes C ints; a kbps beyond INT_MAX is as invalid as 0.
int to_c_int(std::uint32_t v) { return v > INT_MAX ? -1 : static_cast<int>(v); }
}  // namespace

Result<Vp8Encoder> Vp8Encoder::with_opts(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bitrate_kbps, const EncoderOpts& opts) {
    vpxs_enc* h = vpxs_enc_new(width, height, to_c_int(bitrate_kbps), opts.cpu_used,
                               opts.max_intra_bitrate_pct, opts.fps, opts.screen_content, opts.max_q);
    if (!h) return fail("vpxs_enc_new failed");
    return Vp8Encoder(h, width, height);
}

Result<EncodedFrame> Vp8Encoder::encode(std::span<const std::uint8_t> i420, std::int64_t pts,
                                        bool force_keyframe) {
    std::size_t need = i420_size(width_, height_);
    if (i420.size() < need) return fail("i420 too small: {} < {}", i420.size(), need);

    const std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    int keyframe = 0;
    int rc = vpxs_enc_frame(handle_.get(), i420.data(), pts, force_keyframe ? 1 : 0, &out, &out_len,
                            &keyframe);
    if (rc == 1) return EncodedFrame{};
    if (rc != 0) return fail("vpxs_enc_frame failed ({})", rc);
    return EncodedFrame{std::vector<std::uint8_t>(out, out + out_len), keyframe != 0};
}

Result<void> Vp8Encoder::set_bitrate(std::uint32_t kbps) {
    int rc = vpxs_enc_set_bitrate(handle_.get(), to_c_int(kbps));
    if (rc != 0) return fail("vpxs_enc_set_bitrate({}) failed ({})", kbps, rc);
    return {};
}

Result<void> Vp8Encoder::set_max_q(std::int32_t q) {
    int rc = vpxs_enc_set_max_q(handle_.get(), q);
    if (rc != 0) return fail("vpxs_enc_set_max_q({}) failed ({})", q, rc);
    return {};
}

Result<void> Vp8Encoder::set_min_q(std::int32_t q) {
    int rc = vpxs_enc_set_min_q(handle_.get(), q);
    if (rc != 0) return fail("vpxs_enc_set_min_q({}) failed ({})", q, rc);
    return {};
}

std::optional<std::int32_t> Vp8Encoder::last_qp() const {
    int q = vpxs_enc_last_qp(handle_.get());
    if (q < 0) return std::nullopt;
    return q;
}

Result<Vp8Decoder> Vp8Decoder::create() {
    vpxs_dec* h = vpxs_dec_new();
    if (!h) return fail("vpxs_dec_new failed");
    return Vp8Decoder(h);
}

Result<DecodedFrame> Vp8Decoder::decode(std::span<const std::uint8_t> data, std::uint32_t max_width,
                                        std::uint32_t max_height) {
    // The capacity handed to the adapter is that of the bounds, not of the
    // (possibly larger) reused buffer: the bounds are the caller's limit.
    std::size_t cap = i420_size(max_width, max_height);
    if (buf_cap_ < cap) {
        buf_.reset();
        buf_cap_ = 0;
        buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        buf_cap_ = cap;
    }
    unsigned w = 0, h = 0;
    int rc = vpxs_dec_frame(handle_.get(), data.data(), data.size(), buf_.get(), cap, &w, &h);
    if (rc != 0) return fail("vpxs_dec_frame failed ({})", rc);
    return DecodedFrame{std::span<const std::uint8_t>(buf_.get(), std::min(i420_size(w, h), cap)), w, h};
}

}  // namespace rc_codec
