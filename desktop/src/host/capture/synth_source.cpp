#include "host/capture/synth_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorlink_desktop::host {

namespace {

constexpr std::uint32_t scroll_rows = 256;
constexpr std::uint32_t text_band_rows = 18;
constexpr std::uint8_t text_paper = 235;

void draw_noise(std::vector<std::uint8_t>& canvas, SynthRandom& rng) {
    for (auto& b : canvas) b = static_cast<std::uint8_t>(rng.next());
}

void draw_text(std::vector<std::uint8_t>& canvas, std::uint32_t width, std::uint32_t rows, SynthRandom& rng) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* row = canvas.data() + std::size_t(r) * width * 4;
        bool blank_band = (r / text_band_rows) % 2 == 1;
        for (std::uint32_t c = 0; c < width; ++c) {
            std::uint8_t v = text_paper;
            if (!blank_band && rng.next() % 5 == 0) v = static_cast<std::uint8_t>(rng.next() % 60);
            row[c * 4 + 0] = row[c * 4 + 1] = row[c * 4 + 2] = v;
        }
    }
}

void draw_smooth(std::vector<std::uint8_t>& canvas, std::uint32_t width, std::uint32_t rows, SynthRandom& rng) {
    // The row and column terms are the same single-precision values the
    // per-pixel formula gives; computed once per row and per column.
    std::vector<float> col_term(width);
    for (std::uint32_t c = 0; c < width; ++c) col_term[c] = std::sin(float(c) * 0.013f) * 70.0f;
    for (std::uint32_t r = 0; r < rows; ++r) {
        float row_term = std::cos(float(r) * 0.011f) * 50.0f;
        std::uint8_t* row = canvas.data() + std::size_t(r) * width * 4;
        for (std::uint32_t c = 0; c < width; ++c) {
            int n = static_cast<int>(rng.next() % 41) - 20;
            float v = row_term + col_term[c] + 110.0f + float(n);
            int iv = static_cast<int>(std::clamp(v, 0.0f, 255.0f));
            int k = static_cast<int>(rng.next() % 25);
            row[c * 4 + 0] = static_cast<std::uint8_t>(std::max(iv - k, 0));
            row[c * 4 + 1] = static_cast<std::uint8_t>(iv);
            row[c * 4 + 2] = static_cast<std::uint8_t>(std::min(iv + k / 2, 255));
        }
    }
}

}  // namespace

SynthSize synth_size(std::uint32_t capture_height) {
    switch (capture_height) {
        case 720: return {1280, 800};
        case 1440: return {2560, 1600};
        default: return {1920, 1200};
    }
}

std::optional<SynthSize> synth_size_setting() {
    const char* v = std::getenv("RC_SYNTH_SIZE");
    if (!v) return std::nullopt;
    unsigned w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(v, "%ux%u%c", &w, &h, &tail) != 2) return std::nullopt;
    auto fits = [](unsigned side) { return side >= 16 && side <= 4096 && side % 2 == 0; };
    if (!fits(w) || !fits(h)) return std::nullopt;
    return SynthSize{w, h};
}

SynthCanvas::SynthCanvas(std::string_view mode, SynthSize size)
    : size_(size),
      canvas_(std::size_t(size_.width) * (size_.height + scroll_rows) * 4, 255) {
    SynthRandom rng;
    std::uint32_t rows = size_.height + scroll_rows;
    if (mode == "noise")
        draw_noise(canvas_, rng);
    else if (mode == "text" || mode == "still")
        draw_text(canvas_, size_.width, rows, rng);
    else
        draw_smooth(canvas_, size_.width, rows, rng);
}

Frame SynthCanvas::frame(std::uint64_t index) const {
    const std::size_t row_bytes = std::size_t(size_.width) * 4;
    const std::uint32_t h = size_.height;
    Frame f;
    f.width = size_.width;
    f.height = h;
    auto first = canvas_.begin() + std::ptrdiff_t((index % scroll_rows) * row_bytes);
    f.bgra.assign(first, first + std::ptrdiff_t(h * row_bytes));

    const std::uint32_t band = std::min<std::uint32_t>(h, 40);
    const std::uint64_t band_start = (7 * index) % (h - band + 1);
    std::uint8_t* p = f.bgra.data() + band_start * row_bytes;
    for (std::size_t i = 0, n = band * row_bytes; i < n; ++i) p[i] = static_cast<std::uint8_t>(p[i] + 60);
    return f;
}

}  // namespace quorlink_desktop::host
