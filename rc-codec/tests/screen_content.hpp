// Synthetic desktop-like BGRA frames for the codec tests and benchmarks: a
// flat background, windows with title bars and lines of glyph-like text, and
// motion (a text pane that scrolls and a small window that slides).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace rc_codec::testing {

struct Bgr {
    std::uint8_t b, g, r;
};

class ScreenCanvas {
public:
    ScreenCanvas(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), px_(std::size_t{w} * h * 4, 0xFF) {}

    void fill(int x0, int y0, int x1, int y1, Bgr c) {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0);
        x1 = std::min<int>(x1, w_), y1 = std::min<int>(y1, h_);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) put(x, y, c);
    }

    // Lines of 8 x 14 glyph cells, text starting at line `first_line` of an
    // endless pseudo-text; `shift_px` scrolls the pane by whole pixels.
    void text(int x0, int y0, int x1, int y1, std::uint32_t first_line, int shift_px, Bgr ink) {
        for (int y = std::max(y0, 0); y < std::min<int>(y1, h_); ++y) {
            int ty = y - y0 + shift_px;
            std::uint32_t line = first_line + ty / 14;
            int gy = ty % 14;
            if (gy < 2 || gy > 11) continue;
            // Ragged lines: an indent, a length, now and then an empty line.
            const std::uint32_t lh = hash(line);
            if (lh % 6 == 0) continue;
            const std::uint32_t indent = (lh >> 8) % 4 * 4, length = indent + 12 + (lh >> 16) % 60;
            for (int x = std::max(x0, 0); x < std::min<int>(x1, w_); ++x) {
                int gx = (x - x0) % 8;
                std::uint32_t cell = static_cast<std::uint32_t>((x - x0) / 8);
                if (cell < indent || cell >= length) continue;
                std::uint32_t ch = hash(line * 977u + cell);
                if (ch % 6 == 0 || gx > 5) continue;  // spaces and letter gaps
                // A sparse 6 x 10 bitmap per "letter" (64 letters).
                std::uint32_t glyph = hash(ch % 64) & hash(ch % 64 + 1000);
                if ((glyph >> ((gy - 2) * 3 + gx / 2)) & 1) put(x, y, ink);
            }
        }
    }

    std::vector<std::uint8_t>& pixels() { return px_; }

private:
    static std::uint32_t hash(std::uint32_t v) {
        v ^= v >> 16;
        v *= 0x7feb352du;
        v ^= v >> 15;
        v *= 0x846ca68bu;
        v ^= v >> 16;
        return v;
    }
    void put(int x, int y, Bgr c) {
        std::uint8_t* p = &px_[(std::size_t(y) * w_ + x) * 4];
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0xFF;
    }

    std::uint32_t w_, h_;
    std::vector<std::uint8_t> px_;
};

// Frame t of the synthetic desktop, packed BGRA (stride 4 * w).
inline std::vector<std::uint8_t> screen_frame(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
    ScreenCanvas c(w, h);
    const int W = static_cast<int>(w), H = static_cast<int>(h);
    c.fill(0, 0, W, H, {140, 90, 45});                                    // desktop
    c.fill(0, H - 28, W, H, {40, 40, 40});                                // task bar
    c.fill(W / 20, H / 12, W / 2, H * 3 / 4, {250, 250, 250});            // editor window
    c.fill(W / 20, H / 12, W / 2, H / 12 + 24, {70, 60, 60});             // its title bar
    c.text(W / 20 + 8, H / 12 + 32, W / 2 - 8, H * 3 / 4 - 8, t / 14, static_cast<int>(t % 14) * 2 % 14,
           {30, 30, 30});                                                 // scrolling source text
    c.fill(W * 11 / 20, H / 6, W * 19 / 20, H * 5 / 6, {235, 240, 245});  // browser window
    c.fill(W * 11 / 20, H / 6, W * 19 / 20, H / 6 + 24, {60, 70, 90});
    c.text(W * 11 / 20 + 12, H / 6 + 40, W * 19 / 20 - 12, H * 5 / 6 - 12, 5000, 0, {90, 40, 20});
    c.fill(W * 3 / 5, H / 2, W * 3 / 5 + W / 8, H / 2 + H / 8, {40, 160, 230});  // an image block
    const int slide = static_cast<int>((t * 12) % std::max(1u, w / 2));
    c.fill(W / 4 + slide, H / 2, W / 4 + slide + 220, H / 2 + 140, {245, 245, 230});  // moving dialog
    c.fill(W / 4 + slide, H / 2, W / 4 + slide + 220, H / 2 + 20, {120, 50, 50});
    c.text(W / 4 + slide + 8, H / 2 + 28, W / 4 + slide + 212, H / 2 + 132, 77, 0, {20, 20, 20});
    return std::move(c.pixels());
}

}  // namespace rc_codec::testing
