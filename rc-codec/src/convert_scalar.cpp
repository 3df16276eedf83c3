// The reference kernels: the conversion formulas written out literally, one
// pixel and one block at a time. Slow on purpose; the fast kernels are
// compared with these byte for byte.
#include <cstring>
#include <vector>

#include "convert_kernels.hpp"

namespace rc_codec::detail {
namespace {

void to_i420(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
             std::uint8_t* out) {
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::memset(out, 0, w * h + 2 * cw * ch);
    std::uint8_t* yp = out;
    std::uint8_t* up = out + w * h;
    std::uint8_t* vp = up + cw * ch;

    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t* p = bgra + y * stride + 4 * x;
            int b = p[0], g = p[1], r = p[2];
            yp[y * w + x] = static_cast<std::uint8_t>((9798 * r + 19235 * g + 3736 * b + 16384) >> 15);
        }
    }
    for (std::size_t j = 0; j < ch; ++j) {
        for (std::size_t i = 0; i < cw; ++i) {
            int sb = 0, sg = 0, sr = 0, n = 0;
            for (std::size_t y = 2 * j; y < 2 * j + 2 && y < h; ++y) {
                for (std::size_t x = 2 * i; x < 2 * i + 2 && x < w; ++x) {
                    const std::uint8_t* p = bgra + y * stride + 4 * x;
                    sb += p[0];
                    sg += p[1];
                    sr += p[2];
                    ++n;
                }
            }
            int mb = (2 * sb + n) / (2 * n), mg = (2 * sg + n) / (2 * n), mr = (2 * sr + n) / (2 * n);
            int u = ((16384 * mb - 10846 * mg - 5539 * mr + 16384) >> 15) + 128;
            int v = ((16384 * mr - 13731 * mg - 2654 * mb + 16384) >> 15) + 128;
            up[j * cw + i] = static_cast<std::uint8_t>(u < 0 ? 0 : u > 255 ? 255 : u);
            vp[j * cw + i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

void half(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
          std::uint8_t* out) {
    const std::size_t ow = w / 2, oh = h / 2;
    for (std::size_t y = 0; y < oh; ++y) {
        for (std::size_t x = 0; x < ow; ++x) {
            const std::uint8_t* a = bgra + (2 * y) * stride + 4 * (2 * x);
            const std::uint8_t* b = a + stride;
            for (int c = 0; c < 4; ++c)
                out[(y * ow + x) * 4 + c] = static_cast<std::uint8_t>((a[c] + a[4 + c] + b[c] + b[4 + c] + 2) >> 2);
        }
    }
}

// Every group of four samples a b c d becomes three.
void kernel_3_4(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                const std::uint8_t* d, std::uint8_t* o0, std::uint8_t* o1, std::uint8_t* o2) {
    *o0 = static_cast<std::uint8_t>((3 * *a + *b + 2) >> 2);
    *o1 = static_cast<std::uint8_t>((*b + *c + 1) >> 1);
    *o2 = static_cast<std::uint8_t>((*c + 3 * *d + 2) >> 2);
}

void three_quarter(const std::uint8_t* bgra, std::size_t w, std::size_t h, std::size_t stride,
                   std::uint8_t* out) {
    const std::size_t ow = w * 3 / 4;
    // First pass along rows into ow x h pixels, then along columns.
    std::vector<std::uint8_t> mid(ow * h * 4);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = bgra + y * stride;
        std::uint8_t* m = mid.data() + y * ow * 4;
        for (std::size_t g = 0; g < w / 4; ++g) {
            for (int c = 0; c < 4; ++c) {
                const std::uint8_t* s = row + 16 * g + c;
                std::uint8_t* o = m + 12 * g + c;
                kernel_3_4(s, s + 4, s + 8, s + 12, o, o + 4, o + 8);
            }
        }
    }
    const std::size_t mrow = ow * 4;
    for (std::size_t g = 0; g < h / 4; ++g) {
        for (std::size_t x = 0; x < mrow; ++x) {
            const std::uint8_t* s = mid.data() + 4 * g * mrow + x;
            std::uint8_t* o = out + 3 * g * mrow + x;
            kernel_3_4(s, s + mrow, s + 2 * mrow, s + 3 * mrow, o, o + mrow, o + 2 * mrow);
        }
    }
}

}  // namespace

const Kernels& scalar_kernels() {
    static const Kernels k{"scalar", to_i420, half, three_quarter};
    return k;
}

}  // namespace rc_codec::detail
