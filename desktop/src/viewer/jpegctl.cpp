#include "viewer/jpegctl.hpp"

#include <algorithm>

namespace quorlink_desktop::jpegctl {

namespace {

std::uint64_t half_up(std::uint64_t v) { return (v + 1) / 2; }

void sample_plane(const std::uint8_t* src, std::uint64_t sw, std::uint64_t sh, std::uint8_t* dst, std::uint64_t dw,
                  std::uint64_t dh) {
    // The source column of each output column, worked out once per plane.
    std::vector<std::uint32_t> col(dw);
    for (std::uint64_t x = 0; x < dw; ++x) col[x] = static_cast<std::uint32_t>(x * sw / dw);
    for (std::uint64_t y = 0; y < dh; ++y) {
        const std::uint8_t* row = src + (y * sh / dh) * sw;
        std::uint8_t* out = dst + y * dw;
        for (std::uint64_t x = 0; x < dw; ++x) out[x] = row[col[x]];
    }
}

}  // namespace

Downscaled downscale_i420(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::uint32_t new_w) {
    const std::uint64_t nw = new_w;
    const std::uint64_t nh = std::max<std::uint64_t>(1, std::uint64_t{h} * nw / w);
    const std::uint64_t cw = half_up(w), ch = half_up(h), ncw = half_up(nw), nch = half_up(nh);
    Downscaled out;
    out.width = new_w;
    out.height = static_cast<std::uint32_t>(nh);
    out.i420.assign(nw * nh + 2 * ncw * nch, 0);
    // A source shorter than its size says leaves the output zero-filled
    // rather than reading past it.
    if (src.size() < std::uint64_t{w} * h + 2 * cw * ch || nw == 0) return out;
    const std::uint8_t* y = src.data();
    const std::uint8_t* u = y + std::uint64_t{w} * h;
    const std::uint8_t* v = u + cw * ch;
    std::uint8_t* oy = out.i420.data();
    std::uint8_t* ou = oy + nw * nh;
    std::uint8_t* ov = ou + ncw * nch;
    sample_plane(y, w, h, oy, nw, nh);
    sample_plane(u, cw, ch, ou, ncw, nch);
    sample_plane(v, cw, ch, ov, ncw, nch);
    return out;
}

std::optional<Ladder::Step> Ladder::on_hop(std::uint64_t hop_ms, std::uint64_t now_ms) {
    const auto hop = static_cast<float>(hop_ms);
    if (restart_) average_ = hop;
    else average_ += ema_weight * (hop - average_);

    const std::uint64_t since_change = last_change_ms_ ? now_ms - *last_change_ms_ : now_ms;
    std::optional<std::size_t> next;
    if (average_ > step_down_above_ms && rung_ < last_rung &&
        (!last_change_ms_ || since_change >= step_down_spacing_ms))
        next = rung_ + 1;
    else if (average_ < step_up_below_ms && rung_ > 0 && since_change >= step_up_after_ms)
        next = rung_ - 1;

    if (!next) {
        restart_ = false;
        return std::nullopt;
    }
    rung_ = *next;
    restart_ = true;
    last_change_ms_ = now_ms;
    return Step{rung_, average_};
}

}  // namespace quorlink_desktop::jpegctl
