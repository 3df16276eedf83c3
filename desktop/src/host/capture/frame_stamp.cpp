#include "host/capture/frame_stamp.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace quorlink_desktop::host {

namespace {

// Block k's place: column k % 32, row k / 32.
struct Place {
    std::uint32_t col, row;
};
Place place_of(unsigned k) { return {k % stamp_blocks_per_row, k / stamp_blocks_per_row}; }

bool bit_of(std::uint32_t value, unsigned bits, unsigned k) {
    return k < bits ? (value >> k) & 1 : !((value >> (k - bits)) & 1);
}

struct TjFree {
    void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

void write_stamp(Frame& f, std::uint32_t value, unsigned bits, std::uint32_t block_px) {
    if (f.height == 0 || f.width == 0 || bits == 0 || bits > 32) return;
    const std::size_t stride = f.bgra.size() / f.height;
    for (unsigned k = 0; k < 2 * bits; ++k) {
        auto [col, row] = place_of(k);
        const std::uint64_t x0 = std::uint64_t{col} * block_px, y0 = std::uint64_t{row} * block_px;
        if (x0 + block_px > f.width || y0 + block_px > f.height) continue;
        const std::uint8_t v = bit_of(value, bits, k) ? 255 : 0;
        for (std::uint64_t y = y0; y < y0 + block_px; ++y) {
            std::uint8_t* p = f.bgra.data() + y * stride + x0 * 4;
            for (std::uint32_t x = 0; x < block_px; ++x, p += 4) {
                p[0] = p[1] = p[2] = v;
                p[3] = 255;
            }
        }
    }
}

std::optional<std::uint32_t> read_stamp(std::span<const std::uint8_t> grey, int gw, int gh, double block,
                                        unsigned bits) {
    if (bits == 0 || bits > 32 || gw <= 0 || gh <= 0 || grey.size() < std::size_t(gw) * std::size_t(gh) ||
        block < 1.0)
        return std::nullopt;
    // The mean of the 3x3 pixels at a block's centre, or none off the picture.
    auto level = [&](unsigned k) -> std::optional<int> {
        auto [col, row] = place_of(k);
        int cx = static_cast<int>((col + 0.5) * block), cy = static_cast<int>((row + 0.5) * block);
        if (cx + 1 >= gw || cy + 1 >= gh) return std::nullopt;
        int sum = 0, n = 0;
        for (int y = std::max(cy - 1, 0); y <= cy + 1; ++y)
            for (int x = std::max(cx - 1, 0); x <= cx + 1; ++x) sum += grey[std::size_t(y) * gw + x], ++n;
        return sum / n;
    };
    std::uint32_t value = 0;
    for (unsigned k = 0; k < bits; ++k) {
        auto b = level(k), inv = level(k + bits);
        if (!b || !inv) return std::nullopt;
        bool bit = *b > 128, inverse = *inv > 128;
        if (bit == inverse) return std::nullopt;
        if (bit) value |= 1u << k;
    }
    return value;
}

void write_clock_stamp(Frame& f, std::uint32_t ms) {
    write_stamp(f, ms, clock_stamp_bits, clock_stamp_block_px(f.width));
}

std::optional<std::uint32_t> read_clock_stamp_jpeg(std::span<const std::uint8_t> jpeg) {
    std::unique_ptr<void, TjFree> tj(tjInitDecompress());
    if (!tj || jpeg.empty()) return std::nullopt;
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs) != 0 ||
        w <= 0 || h <= 0)
        return std::nullopt;
    tjscalingfactor factor{1, 1};
    if (w / 64 >= 16) factor = {1, 2};
    const int gw = TJSCALED(w, factor), gh = TJSCALED(h, factor);
    std::vector<std::uint8_t> grey(std::size_t(gw) * std::size_t(gh));
    if (tjDecompress2(tj.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), grey.data(), gw, 0, gh,
                      TJPF_GRAY, TJFLAG_FASTDCT) != 0)
        return std::nullopt;
    return read_stamp(grey, gw, gh, gw / 64.0, clock_stamp_bits);
}

}  // namespace quorlink_desktop::host
