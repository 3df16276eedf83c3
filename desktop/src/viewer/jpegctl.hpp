// JPEG ladder support of the native viewer: the nearest-neighbour I420
// shrink and the quality ladder that the decode thread steps on the time its
// JPEG stage takes. Both are pure and single-threaded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorlink_desktop::jpegctl {

struct Downscaled {
    std::vector<std::uint8_t> i420;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Nearest-neighbour shrink of a packed I420 picture of w x h (w > 0) to
// new_w wide; new_h = max(1, h * new_w / w). Chroma planes are ceil(w/2) x
// ceil(h/2) on both sides.
Downscaled downscale_i420(std::span<const std::uint8_t> src, std::uint32_t w, std::uint32_t h, std::uint32_t new_w);

struct Rung {
    std::optional<std::uint32_t> max_width;  // none: never shrunk
    int quality;
};

inline constexpr std::array<Rung, 4> ladder_rungs{{{std::nullopt, 90}, {std::nullopt, 80}, {std::nullopt, 70}, {1920, 70}}};
inline constexpr std::size_t last_rung = ladder_rungs.size() - 1;

// The quality ladder. Times are milliseconds on the decode thread's own clock.
class Ladder {
public:
    static constexpr float step_down_above_ms = 55;
    static constexpr float step_up_below_ms = 18;
    static constexpr std::uint64_t step_down_spacing_ms = 2000;
    static constexpr std::uint64_t step_up_after_ms = 10000;
    static constexpr float ema_weight = 0.3f;

    struct Step {
        std::size_t rung;  // the new rung
        float average;     // the hop average that caused it
    };

    // One JPEG-stage time; a step when the rung changed (it applies to the
    // next picture).
    std::optional<Step> on_hop(std::uint64_t hop_ms, std::uint64_t now_ms);

    std::size_t rung() const { return rung_; }
    const Rung& current() const { return ladder_rungs[rung_]; }
    float average() const { return average_; }

private:
    std::size_t rung_ = 0;
    float average_ = 0;
    bool restart_ = true;  // the next hop replaces the average
    std::optional<std::uint64_t> last_change_ms_;
};

}  // namespace quorlink_desktop::jpegctl
