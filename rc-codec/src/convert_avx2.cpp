// AVX2 kernels, chosen at run time when the CPU has AVX2. The file is built
// for the baseline target: only the functions marked RC_AVX2 use AVX2, so
// nothing else here (no inline function shared with other files) can carry
// AVX2 code onto a CPU without it. Same bytes as the reference: every step is
// the reference's integer arithmetic, 8 or 16 lanes at a time.
#include "convert_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>
#include <vector>

#define RC_AVX2 __attribute__((target("avx2")))

namespace {
// Frames come from capture, not from the caches. Asking for the bytes 2 KiB
// ahead on each row keeps the loads fed (10-20 % off a cold 1080p conversion
// on an EPYC; the hardware prefetcher alone falls behind with two rows in
// flight). Past a row's end is harmless: a prefetch never faults, and the
// address is formed as an integer, not as a pointer beyond the buffer.
constexpr std::size_t prefetch_ahead_bytes = 2048;
inline void prefetch_ahead(const std::uint8_t* p) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + prefetch_ahead_bytes),
                 _MM_HINT_T0);
}
}  // namespace

namespace rc_codec::detail {
namespace {

RC_AVX2 inline __m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
RC_AVX2 inline void store(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
RC_AVX2 inline void store16(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
// The same 16-byte shuffle in both lanes (vpshufb never crosses lanes).
RC_AVX2 inline __m256i lanes(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7,
                             char b8, char b9, char b10, char b11, char b12, char b13, char b14,
                             char b15) {
    return _mm256_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b0,
                            b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}

// Y of 8 BGRA pixels, one per 32-bit lane: words (B, R) and (G, A) of each
// pixel meet their coefficients in two multiply-adds.
RC_AVX2 inline __m256i luma8(__m256i p) {
    const __m256i br = _mm256_and_si256(p, _mm256_set1_epi16(0x00FF));
    const __m256i ga = _mm256_srli_epi16(p, 8);
    const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(3736 | (9798 << 16))),
                                       _mm256_madd_epi16(ga, _mm256_set1_epi32(19235)));
    return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(16384)), 15);
}

// 32 Y bytes in pixel order from four luma8 results.
RC_AVX2 inline __m256i pack_luma(__m256i y0, __m256i y1, __m256i y2, __m256i y3) {
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(y0, y1), _mm256_packs_epi32(y2, y3));
    return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Per-channel sums of the four 2x2 blocks under 8 pixels of two rows, as
// 16-bit words B G R A per block (one block per 64-bit lane).
RC_AVX2 inline __m256i block_sums(__m256i p, __m256i q) {
    // Pixels 2k, 2k+1 side by side per channel: B0 B1 G0 G1 R0 R1 A0 A1.
    const __m256i pair = lanes(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p, pair), ones),
                            _mm256_maddubs_epi16(_mm256_shuffle_epi8(q, pair), ones));
}

// U and V of four full blocks: lane 0 holds U0 U1 V0 V1, lane 1 U2 U3 V2 V3.
RC_AVX2 inline __m256i chroma4(__m256i p, __m256i q) {
    const __m256i m = _mm256_srli_epi16(_mm256_add_epi16(block_sums(p, q), _mm256_set1_epi16(2)), 2);
    // Words B G R A of each block times the U and the V coefficients.
    const __m256i cu = _mm256_setr_epi16(16384, -10846, -5539, 0, 16384, -10846, -5539, 0, 16384,
                                         -10846, -5539, 0, 16384, -10846, -5539, 0);
    const __m256i cv = _mm256_setr_epi16(-2654, -13731, 16384, 0, -2654, -13731, 16384, 0, -2654,
                                         -13731, 16384, 0, -2654, -13731, 16384, 0);
    const __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(m, cu), _mm256_madd_epi16(m, cv));
    // ((x + 16384) >> 15) + 128 as one add and one shift: 128 << 15 added
    // before a flooring shift comes out as 128 after it.
    return _mm256_srai_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32(16384 + (128 << 15))), 15);
}

RC_AVX2 void i420_row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::size_t x_end,
                           std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    for (std::size_t x = 0; x < x_end; x += 32) {
        prefetch_ahead(r0 + 4 * x);
        prefetch_ahead(r0 + 4 * x + 64);
        prefetch_ahead(r1 + 4 * x);
        prefetch_ahead(r1 + 4 * x + 64);
        const __m256i p0 = load(r0 + 4 * x), p1 = load(r0 + 4 * x + 32), p2 = load(r0 + 4 * x + 64),
                      p3 = load(r0 + 4 * x + 96);
        const __m256i q0 = load(r1 + 4 * x), q1 = load(r1 + 4 * x + 32), q2 = load(r1 + 4 * x + 64),
                      q3 = load(r1 + 4 * x + 96);
        store(y0 + x, pack_luma(luma8(p0), luma8(p1), luma8(p2), luma8(p3)));
        store(y1 + x, pack_luma(luma8(q0), luma8(q1), luma8(q2), luma8(q3)));

        // Packing saturates to 0..255: the reference's clamp. Bytes then sit as
        // 16-bit pairs g0U01 g0V01 g1U01 ... (lane 0) and g0U23 g0V23 ... (lane 1),
        // for groups g of four blocks; three shuffles put U and V in block order.
        __m256i c = _mm256_packus_epi16(_mm256_packs_epi32(chroma4(p0, q0), chroma4(p1, q1)),
                                        _mm256_packs_epi32(chroma4(p2, q2), chroma4(p3, q3)));
        c = _mm256_shuffle_epi8(c, lanes(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15));
        c = _mm256_permute4x64_epi64(c, 0xD8);
        c = _mm256_shuffle_epi8(c, lanes(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
        store16(u + x / 2, _mm256_castsi256_si128(c));
        store16(v + x / 2, _mm256_extracti128_si256(c, 1));
    }
}

RC_AVX2 void to_i420(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
                     std::uint8_t* out) {
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::uint8_t* up = out + w * h;
    std::uint8_t* vp = up + cw * ch;
    const std::size_t x_end = w / 32 * 32;  // the wide loop never reads past a row's pixels
    for (std::size_t j = 0; j < h / 2; ++j) {
        const std::uint8_t* r0 = bgra + 2 * j * stride;
        i420_row_pair(r0, r0 + stride, x_end, out + 2 * j * w, out + (2 * j + 1) * w, up + j * cw,
                      vp + j * cw);
        i420_blocks_any(bgra, w, h, stride, j, x_end / 2, cw, out);
    }
    if (h % 2) i420_blocks_any(bgra, w, h, stride, h / 2, 0, cw, out);
}

RC_AVX2 void half(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
                  std::uint8_t* out) {
    const std::size_t ow = w / 2, oh = h / 2;
    const std::size_t x_end = ow / 8 * 8;
    for (std::size_t y = 0; y < oh; ++y) {
        const std::uint8_t* a = bgra + 2 * y * stride;
        const std::uint8_t* b = a + stride;
        std::uint8_t* o = out + y * ow * 4;
        std::size_t x = 0;
        for (; x < x_end; x += 8) {  // 16 input pixels of each row -> 8 output pixels
            prefetch_ahead(a + 8 * x);
            prefetch_ahead(b + 8 * x);
            const __m256i two = _mm256_set1_epi16(2);
            const __m256i m0 = _mm256_srli_epi16(
                _mm256_add_epi16(block_sums(load(a + 8 * x), load(b + 8 * x)), two), 2);
            const __m256i m1 = _mm256_srli_epi16(
                _mm256_add_epi16(block_sums(load(a + 8 * x + 32), load(b + 8 * x + 32)), two), 2);
            // Pack gives blocks 0 1 4 5 | 2 3 6 7; reorder the 64-bit pairs.
            store(o + 4 * x, _mm256_permute4x64_epi64(_mm256_packus_epi16(m0, m1), 0xD8));
        }
        for (; x < ow; ++x)
            for (int c = 0; c < 4; ++c)
                o[4 * x + c] = static_cast<std::uint8_t>(
                    (a[8 * x + c] + a[8 * x + 4 + c] + b[8 * x + c] + b[8 * x + 4 + c] + 2) >> 2);
    }
}

// Row pass of 3/4 on one row: two groups of four pixels (one per lane) per
// step. Writes up to 8 bytes past the row's end into the caller's slack.
RC_AVX2 void three_quarter_row(const std::uint8_t* in, std::size_t groups, std::uint8_t* t) {
    // a b c d -> interleaved (a,b) (b,c) for outputs 0 and 1, (d,c) for output 2,
    // then (3a + b), (2b + 2c), (3d + c), each + 2 >> 2.
    const __m256i sel01 = lanes(0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6, 10, 7, 11);
    const __m256i sel2 = lanes(12, 8, 13, 9, 14, 10, 15, 11, -128, -128, -128, -128, -128, -128, -128,
                               -128);
    const __m256i w01 = lanes(3, 1, 3, 1, 3, 1, 3, 1, 2, 2, 2, 2, 2, 2, 2, 2);
    const __m256i w2 = lanes(3, 1, 3, 1, 3, 1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i squeeze = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        const __m256i p = load(in + 16 * g);
        const __m256i s01 = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p, sel01), w01), two), 2);
        const __m256i s2 = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p, sel2), w2), two), 2);
        // Per lane: o0 o1 o2 (12 bytes) and 4 spare bytes; close the gap.
        store(t + 12 * g, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(s01, s2), squeeze));
    }
    for (; g < groups; ++g) three_quarter_group(in + 16 * g, t + 12 * g);
}

// (wa * a + wb * b + 2) >> 2 per byte, weights as byte pairs (wa, wb) in wts.
// Unpack and pack stay within lanes, so bytes come back in order.
RC_AVX2 inline __m256i weigh(__m256i a, __m256i b, __m256i wts) {
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i lo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), wts);
    const __m256i hi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), wts);
    return _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, two), 2),
                               _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2));
}

// Column pass of 3/4: rows a b c d of row_bytes each become three.
RC_AVX2 void three_quarter_cols(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                                const std::uint8_t* d, std::size_t row_bytes, std::uint8_t* o0,
                                std::uint8_t* o1, std::uint8_t* o2) {
    const __m256i w31 = _mm256_set1_epi16(0x0103);  // bytes 3, 1
    const __m256i w13 = _mm256_set1_epi16(0x0301);  // bytes 1, 3
    std::size_t x = 0;
    for (; x + 32 <= row_bytes; x += 32) {
        const __m256i va = load(a + x), vb = load(b + x), vc = load(c + x), vd = load(d + x);
        store(o0 + x, weigh(va, vb, w31));
        store(o1 + x, _mm256_avg_epu8(vb, vc));  // (b + c + 1) >> 1 exactly
        store(o2 + x, weigh(vc, vd, w13));
    }
    for (; x < row_bytes; ++x) {
        o0[x] = q0(a[x], b[x]);
        o1[x] = q1(b[x], c[x]);
        o2[x] = q2(c[x], d[x]);
    }
}

// The passes fused per group of four input rows, as in the portable kernel.
void three_quarter(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
                   std::uint8_t* out) {
    const std::size_t row_bytes = w * 3 / 4 * 4;
    const std::size_t tmp_stride = row_bytes + 32;  // slack for the row pass's wide stores
    std::vector<std::uint8_t> tmp(4 * tmp_stride);
    for (std::size_t g = 0; g < h / 4; ++g) {
        for (std::size_t k = 0; k < 4; ++k)
            three_quarter_row(bgra + (4 * g + k) * stride, w / 4, tmp.data() + k * tmp_stride);
        std::uint8_t* o0 = out + 3 * g * row_bytes;
        three_quarter_cols(tmp.data(), tmp.data() + tmp_stride, tmp.data() + 2 * tmp_stride,
                           tmp.data() + 3 * tmp_stride, row_bytes, o0, o0 + row_bytes,
                           o0 + 2 * row_bytes);
    }
}

}  // namespace

const Kernels* avx2_kernels() {
    static const Kernels k{"avx2", to_i420, half, three_quarter};
    static const bool usable = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return usable ? &k : nullptr;
}

}  // namespace rc_codec::detail

#else  // not x86

namespace rc_codec::detail {
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace rc_codec::detail

#endif
