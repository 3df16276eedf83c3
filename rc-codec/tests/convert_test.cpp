// Pixel conversion: the fixed worked values, and every kernel set equal to
// the scalar reference on random pictures of many sizes and strides.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert_kernels.hpp"
#include "rc_codec/convert.hpp"

namespace {

using rc_codec::bgra_min_size;
using Bytes = std::vector<std::uint8_t>;

struct Px {
    std::uint8_t b, g, r, a = 255;
};

// Packed BGRA (stride 4 * w) from rows of pixels.
Bytes picture(const std::vector<std::vector<Px>>& rows) {
    Bytes out;
    for (const auto& row : rows)
        for (const Px& p : row) out.insert(out.end(), {p.b, p.g, p.r, p.a});
    return out;
}

struct WorkedPixel {
    const char* name;
    Px px;
    int y, u, v;
};

TEST(Convert, worked_values_of_single_colours) {
    const WorkedPixel rows[] = {
        {"white", {255, 255, 255}, 255, 128, 128},
        {"black", {0, 0, 0}, 0, 128, 128},
        {"pure blue", {255, 0, 0}, 29, 255, 107},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // 1 x 1 (a corner block of one pixel) and 2 x 2 (one full block) agree.
        for (std::uint32_t n : {1u, 2u}) {
            Bytes bgra = picture(std::vector(n, std::vector(n, row.px)));
            Bytes i420 = rc_codec::bgra_to_i420(bgra, n, n, 4 * n);
            ASSERT_EQ(i420.size(), n * n + 2);
            for (std::uint32_t k = 0; k < n * n; ++k) EXPECT_EQ(i420[k], row.y);
            EXPECT_EQ(i420[n * n], row.u);
            EXPECT_EQ(i420[n * n + 1], row.v);
        }
    }
}

TEST(Convert, three_by_three_planes_and_edge_chroma) {
    const Bytes bgra = picture({
        {{11, 21, 31}, {40, 50, 60}, {255, 0, 0}},
        {{0, 0, 0}, {255, 255, 255}, {1, 2, 3}},
        {{0, 255, 0}, {0, 0, 255}, {200, 100, 50}},
    });
    // Values from the formulas, worked by hand: the full block's means
    // round 76.5 up to 77; edge blocks average two pixels, the corner one.
    const Bytes want = {
        23, 52, 29, 0, 255, 2, 150, 76, 96,  // Y, 9 bytes
        125, 191, 64, 186,                   // U: full block, right edge, bottom edge, corner
        131, 118, 138, 95,                   // V
    };
    EXPECT_EQ(rc_codec::bgra_to_i420(bgra, 3, 3, 12), want);
    EXPECT_EQ(rc_codec::reference::bgra_to_i420(bgra, 3, 3, 12), want);
}

TEST(Convert, halving_five_by_three_gives_two_by_one) {
    Bytes bgra(5 * 3 * 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 4; ++c) bgra[(y * 5 + x) * 4 + c] = static_cast<std::uint8_t>(40 * y + 10 * x + c);
    // (0,0): c + {0, 10, 40, 50} -> (100 + 4c + 2) >> 2; (1,0): c + {20, 30, 60, 70}.
    const Bytes want = {25, 26, 27, 28, 45, 46, 47, 48};
    EXPECT_EQ(rc_codec::bgra_downscale_half(bgra, 5, 3, 20), want);
    EXPECT_EQ(rc_codec::reference::bgra_downscale_half(bgra, 5, 3, 20), want);
}

TEST(Convert, three_quarter_kernel_along_rows_and_columns) {
    // Samples a b c d = 10 20 31 255 give 13 26 199, along either direction.
    const std::uint8_t s[4] = {10, 20, 31, 255}, o[3] = {13, 26, 199};
    Bytes along_rows(4 * 4 * 4), along_cols(4 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) {
                along_rows[(y * 4 + x) * 4 + c] = s[x];
                along_cols[(y * 4 + x) * 4 + c] = s[y];
            }
    Bytes want_rows(3 * 3 * 4), want_cols(3 * 3 * 4);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) {
                want_rows[(y * 3 + x) * 4 + c] = o[x];
                want_cols[(y * 3 + x) * 4 + c] = o[y];
            }
    EXPECT_EQ(rc_codec::bgra_downscale_3_4(along_rows, 4, 4, 16).value(), want_rows);
    EXPECT_EQ(rc_codec::bgra_downscale_3_4(along_cols, 4, 4, 16).value(), want_cols);
    EXPECT_EQ(rc_codec::reference::bgra_downscale_3_4(along_rows, 4, 4, 16).value(), want_rows);
}

TEST(Convert, three_quarter_rejects_sizes_not_multiple_of_4) {
    const struct {
        std::uint32_t w, h;
    } rows[] = {{6, 4}, {4, 6}, {5, 5}, {1922, 1080}, {2, 2}};
    for (const auto& row : rows) {
        Bytes bgra(bgra_min_size(row.w, row.h, 4 * row.w));
        auto r = rc_codec::bgra_downscale_3_4(bgra, row.w, row.h, 4 * row.w);
        ASSERT_FALSE(r) << row.w << "x" << row.h;
        EXPECT_EQ(r.error().message, "dims must be multiples of 4");
        Bytes out(1 << 16);
        auto r2 = rc_codec::bgra_downscale_3_4_into(bgra, row.w, row.h, 4 * row.w, out);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().message, "dims must be multiples of 4");
    }
}

TEST(Convert, short_buffers_are_refused) {
    Bytes bgra(bgra_min_size(8, 8, 40) - 1);
    EXPECT_THROW(rc_codec::bgra_to_i420(bgra, 8, 8, 40), std::invalid_argument);
    EXPECT_THROW(rc_codec::bgra_downscale_half(bgra, 8, 8, 40), std::invalid_argument);
    EXPECT_THROW((void)rc_codec::bgra_downscale_3_4(bgra, 8, 8, 40), std::invalid_argument);
    Bytes full(bgra_min_size(8, 8, 40)), out(rc_codec::i420_size(8, 8) - 1);
    EXPECT_THROW(rc_codec::bgra_to_i420_into(full, 8, 8, 40, out), std::invalid_argument);
    // An empty picture needs no input.
    EXPECT_TRUE(rc_codec::bgra_to_i420({}, 0, 0, 0).empty());
    EXPECT_TRUE(rc_codec::bgra_downscale_half(Bytes(4), 1, 1, 4).empty());
}

// ---- fast kernels against the reference

enum class Fill { random, extremes };

// Exactly bgra_min_size bytes, so that a read past the last pixel is caught
// by the sanitizer build.
Bytes random_bgra(std::mt19937& rng, std::uint32_t w, std::uint32_t h, std::size_t stride, Fill fill) {
    Bytes b(bgra_min_size(w, h, stride));
    for (auto& v : b) {
        auto r = rng();
        v = fill == Fill::random ? static_cast<std::uint8_t>(r) : ((r & 1) ? 255 : 0);
    }
    return b;
}

std::vector<const rc_codec::detail::Kernels*> fast_kernel_sets() {
    std::vector<const rc_codec::detail::Kernels*> sets = {&rc_codec::detail::portable_kernels(),
                                                          &rc_codec::detail::best_kernels()};
    if (auto* k = rc_codec::detail::avx2_kernels()) sets.push_back(k);
    return sets;
}

struct Shape {
    std::uint32_t w, h;
    std::size_t stride;
};

void expect_same_as_reference(const Shape& s, const Bytes& bgra) {
    using namespace rc_codec;
    const auto& ref = detail::scalar_kernels();
    Bytes want_i420(i420_size(s.w, s.h)), want_half(half_size(s.w, s.h));
    ref.to_i420(bgra.data(), s.w, s.h, s.stride, want_i420.data());
    ref.half(bgra.data(), s.w, s.h, s.stride, want_half.data());
    const bool quarter = s.w % 4 == 0 && s.h % 4 == 0;
    Bytes want_34(quarter ? three_quarter_size(s.w, s.h) : 0);
    if (quarter) ref.three_quarter(bgra.data(), s.w, s.h, s.stride, want_34.data());

    for (const auto* k : fast_kernel_sets()) {
        SCOPED_TRACE(k->name);
        // Output buffers of the exact size, prefilled, so that a byte the
        // kernel forgets or writes past shows up.
        Bytes got(want_i420.size(), 0xA5);
        k->to_i420(bgra.data(), s.w, s.h, s.stride, got.data());
        ASSERT_EQ(got, want_i420) << "to_i420 " << s.w << "x" << s.h << " stride " << s.stride;
        got.assign(want_half.size(), 0xA5);
        if (!got.empty()) k->half(bgra.data(), s.w, s.h, s.stride, got.data());
        ASSERT_EQ(got, want_half) << "half " << s.w << "x" << s.h << " stride " << s.stride;
        if (quarter) {
            got.assign(want_34.size(), 0xA5);
            k->three_quarter(bgra.data(), s.w, s.h, s.stride, got.data());
            ASSERT_EQ(got, want_34) << "3/4 " << s.w << "x" << s.h << " stride " << s.stride;
        }
    }
}

TEST(ConvertFast, equals_reference_on_small_odd_sizes_and_strides) {
    std::mt19937 rng(20240611);
    for (std::uint32_t w = 1; w <= 37; ++w) {
        for (std::uint32_t h : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
            // Tight rows, a little padding, and rows far apart (> 4 * width).
            for (std::size_t pad : {std::size_t{0}, std::size_t{3}, std::size_t{4 * w + 68}}) {
                const Shape s{w, h, 4 * w + pad};
                for (Fill f : {Fill::random, Fill::extremes}) {
                    expect_same_as_reference(s, random_bgra(rng, s.w, s.h, s.stride, f));
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(ConvertFast, equals_reference_on_mid_sizes) {
    std::mt19937 rng(7);
    const Shape shapes[] = {{64, 64, 256},  {96, 36, 400},  {120, 68, 480},  {128, 72, 1024},
                            {33, 65, 140},  {63, 31, 252},  {65, 33, 261},   {200, 8, 800},
                            {100, 100, 404}, {160, 120, 700}, {248, 12, 1000}, {71, 7, 4 * 71 + 1}};
    for (const Shape& s : shapes) {
        expect_same_as_reference(s, random_bgra(rng, s.w, s.h, s.stride, Fill::random));
        if (HasFatalFailure()) return;
    }
}

TEST(ConvertFast, equals_reference_on_full_frames) {
    std::mt19937 rng(1);
    const Shape shapes[] = {{1920, 1080, 1920 * 4}, {2560, 1440, 2560 * 4 + 64}};
    for (const Shape& s : shapes) {
        expect_same_as_reference(s, random_bgra(rng, s.w, s.h, s.stride, Fill::random));
        if (HasFatalFailure()) return;
    }
}

TEST(ConvertFast, public_functions_use_an_equal_kernel) {
    std::mt19937 rng(3);
    const Shape s{64, 48, 300};
    Bytes bgra = random_bgra(rng, s.w, s.h, s.stride, Fill::random);
    EXPECT_EQ(rc_codec::bgra_to_i420(bgra, s.w, s.h, s.stride),
              rc_codec::reference::bgra_to_i420(bgra, s.w, s.h, s.stride));
    EXPECT_EQ(rc_codec::bgra_downscale_half(bgra, s.w, s.h, s.stride),
              rc_codec::reference::bgra_downscale_half(bgra, s.w, s.h, s.stride));
    EXPECT_EQ(rc_codec::bgra_downscale_3_4(bgra, s.w, s.h, s.stride).value(),
              rc_codec::reference::bgra_downscale_3_4(bgra, s.w, s.h, s.stride).value());
    Bytes into(rc_codec::i420_size(s.w, s.h));
    rc_codec::bgra_to_i420_into(bgra, s.w, s.h, s.stride, into);
    EXPECT_EQ(into, rc_codec::reference::bgra_to_i420(bgra, s.w, s.h, s.stride));
}

}  // namespace
