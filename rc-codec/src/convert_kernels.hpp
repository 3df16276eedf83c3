// Internal: the conversion kernels behind rc_codec/convert.hpp. Each set gives
// the same bytes; tests and benchmarks reach every set through this header.
// Kernels trust their arguments: the public functions check sizes first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace rc_codec::detail {

// out: the packed result (i420_size, half_size or three_quarter_size bytes).
// three_quarter is only called with width and height multiples of 4.
using Kernel = void (*)(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                        std::size_t stride, std::uint8_t* out);

struct Kernels {
    const char* name;
    Kernel to_i420;
    Kernel half;
    Kernel three_quarter;
};

const Kernels& scalar_kernels();    // the literal formulas (rc_codec::reference)
const Kernels& portable_kernels();  // plain C++ shaped for the auto-vectoriser
const Kernels* avx2_kernels();      // null unless built for x86-64 and the CPU has AVX2
const Kernels& best_kernels();      // chosen once per process

// ---- shared arithmetic of the fast kernels (the reference spells it out itself)

inline std::uint8_t luma(unsigned b, unsigned g, unsigned r) {
    return static_cast<std::uint8_t>((9798 * r + 19235 * g + 3736 * b + 16384) >> 15);
}

inline std::uint8_t clamp_u8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// U and V from the block's per-channel means (>> of a negative value floors).
inline void chroma(int mb, int mg, int mr, std::uint8_t* u, std::uint8_t* v) {
    *u = clamp_u8(((16384 * mb - 10846 * mg - 5539 * mr + 16384) >> 15) + 128);
    *v = clamp_u8(((16384 * mr - 13731 * mg - 2654 * mb + 16384) >> 15) + 128);
}

// Y of the pixels and U, V of the 2x2 blocks [i0, i1) of block row j, for any
// block, edge or not: the fast kernels' path for what their wide loops leave.
inline void i420_blocks_any(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                            std::size_t stride, std::size_t j, std::size_t i0, std::size_t i1,
                            std::uint8_t* out) {
    const std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::uint8_t* yp = out;
    std::uint8_t* up = out + width * height + j * cw;
    std::uint8_t* vp = out + width * height + cw * ch + j * cw;
    const std::size_t rows = std::min<std::size_t>(2, height - 2 * j);
    for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t cols = std::min<std::size_t>(2, width - 2 * i);
        int sb = 0, sg = 0, sr = 0;
        for (std::size_t dy = 0; dy < rows; ++dy) {
            const std::size_t y = 2 * j + dy;
            const std::uint8_t* row = bgra + y * stride;
            for (std::size_t dx = 0; dx < cols; ++dx) {
                const std::size_t x = 2 * i + dx;
                const std::uint8_t* p = row + 4 * x;
                yp[y * width + x] = luma(p[0], p[1], p[2]);
                sb += p[0];
                sg += p[1];
                sr += p[2];
            }
        }
        const int n = static_cast<int>(rows * cols);
        chroma((2 * sb + n) / (2 * n), (2 * sg + n) / (2 * n), (2 * sr + n) / (2 * n), up + i, vp + i);
    }
}

// The 3/4 kernel on one group of four samples of one channel.
inline std::uint8_t q0(unsigned a, unsigned b) { return static_cast<std::uint8_t>((3 * a + b + 2) >> 2); }
inline std::uint8_t q1(unsigned b, unsigned c) { return static_cast<std::uint8_t>((b + c + 1) >> 1); }
inline std::uint8_t q2(unsigned c, unsigned d) { return static_cast<std::uint8_t>((c + 3 * d + 2) >> 2); }

// Rows of the 3/4 pass: four input pixels a b c d become three.
inline void three_quarter_group(const std::uint8_t* in, std::uint8_t* out) {
    for (int c = 0; c < 4; ++c) {
        out[c] = q0(in[c], in[4 + c]);
        out[4 + c] = q1(in[4 + c], in[8 + c]);
        out[8 + c] = q2(in[8 + c], in[12 + c]);
    }
}

}  // namespace rc_codec::detail
