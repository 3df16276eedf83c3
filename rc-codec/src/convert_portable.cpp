// Portable fast kernels: the even-size straight path in plain C++ (two rows
// at a time, whole rows per loop, no branches inside), which the compiler
// vectorises for whatever the build targets; edges go through the shared
// any-block path. Same bytes as the reference.
#include <vector>

#include "convert_kernels.hpp"

namespace rc_codec::detail {
namespace {

// Full 2x2 blocks [0, blocks) of one row pair.
void i420_row_pair(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
                   std::size_t blocks, std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                   std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint8_t* a = r0 + 8 * i;
        const std::uint8_t* b = r1 + 8 * i;
        y0[2 * i] = luma(a[0], a[1], a[2]);
        y0[2 * i + 1] = luma(a[4], a[5], a[6]);
        y1[2 * i] = luma(b[0], b[1], b[2]);
        y1[2 * i + 1] = luma(b[4], b[5], b[6]);
        // Mean of a full block: (sum + 2) >> 2.
        int mb = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
        int mg = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
        int mr = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
        chroma(mb, mg, mr, u + i, v + i);
    }
}

void to_i420(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
             std::uint8_t* out) {
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::uint8_t* up = out + w * h;
    std::uint8_t* vp = up + cw * ch;
    for (std::size_t j = 0; j < h / 2; ++j) {
        const std::uint8_t* r0 = bgra + 2 * j * stride;
        i420_row_pair(r0, r0 + stride, w / 2, out + 2 * j * w, out + (2 * j + 1) * w, up + j * cw,
                      vp + j * cw);
        if (w % 2) i420_blocks_any(bgra, w, h, stride, j, w / 2, cw, out);
    }
    if (h % 2) i420_blocks_any(bgra, w, h, stride, h / 2, 0, cw, out);
}

void half(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
          std::uint8_t* out) {
    const std::size_t ow = w / 2, oh = h / 2;
    for (std::size_t y = 0; y < oh; ++y) {
        const std::uint8_t* __restrict a = bgra + 2 * y * stride;
        const std::uint8_t* __restrict b = a + stride;
        std::uint8_t* __restrict o = out + y * ow * 4;
        for (std::size_t x = 0; x < ow; ++x)
            for (int c = 0; c < 4; ++c)
                o[4 * x + c] = static_cast<std::uint8_t>(
                    (a[8 * x + c] + a[8 * x + 4 + c] + b[8 * x + c] + b[8 * x + 4 + c] + 2) >> 2);
    }
}

// Fused passes: each group of four input rows is scaled along its rows into
// four short rows (cache-resident), which then become three output rows.
// Equal to the two whole passes because the row pass of a row needs no other.
void three_quarter(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
                   std::uint8_t* out) {
    const std::size_t row_bytes = w * 3 / 4 * 4;
    std::vector<std::uint8_t> tmp(4 * row_bytes);
    for (std::size_t g = 0; g < h / 4; ++g) {
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t* in = bgra + (4 * g + k) * stride;
            std::uint8_t* t = tmp.data() + k * row_bytes;
            for (std::size_t q = 0; q < w / 4; ++q) three_quarter_group(in + 16 * q, t + 12 * q);
        }
        const std::uint8_t* __restrict a = tmp.data();
        const std::uint8_t* __restrict b = a + row_bytes;
        const std::uint8_t* __restrict c = b + row_bytes;
        const std::uint8_t* __restrict d = c + row_bytes;
        std::uint8_t* __restrict o0 = out + 3 * g * row_bytes;
        std::uint8_t* __restrict o1 = o0 + row_bytes;
        std::uint8_t* __restrict o2 = o1 + row_bytes;
        for (std::size_t x = 0; x < row_bytes; ++x) {
            o0[x] = q0(a[x], b[x]);
            o1[x] = q1(b[x], c[x]);
            o2[x] = q2(c[x], d[x]);
        }
    }
}

}  // namespace

const Kernels& portable_kernels() {
    static const Kernels k{"portable", to_i420, half, three_quarter};
    return k;
}

}  // namespace rc_codec::detail
