// The synthetic test pictures drawn when RC_SYNTH_CAPTURE is set: a canvas
// drawn once, of which each frame is one copy (scrolling one row per frame)
// and one brightened band.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/capture/frame_slot.hpp"

namespace quorlink_desktop::host {

struct SynthSize {
    std::uint32_t width;
    std::uint32_t height;
};

// 720 -> 1280x800, 1440 -> 2560x1600, anything else 1920x1200.
SynthSize synth_size(std::uint32_t capture_height);

// RC_SYNTH_SIZE ("WIDTHxHEIGHT", even sides of 16 to 4096 pixels), a test
// setting: one picture size whatever the capture height, for tests that are
// not about the picture's size. Unset or invalid: none.
std::optional<SynthSize> synth_size_setting();

// The random source of the pictures: xorshift64*, upper 32 bits.
class SynthRandom {
public:
    std::uint32_t next() {
        x_ ^= x_ >> 12;
        x_ ^= x_ << 25;
        x_ ^= x_ >> 27;
        return static_cast<std::uint32_t>((x_ * 0x2545F4914F6CDD1DULL) >> 32);
    }

private:
    std::uint64_t x_ = 0x5EED1234;
};

class SynthCanvas {
public:
    // Modes: "noise", "text", "still"; any other text is the smooth picture.
    SynthCanvas(std::string_view mode, std::uint32_t capture_height)
        : SynthCanvas(mode, synth_size(capture_height)) {}
    SynthCanvas(std::string_view mode, SynthSize size);

    std::uint32_t width() const { return size_.width; }
    std::uint32_t height() const { return size_.height; }

    // Frame `index`: canvas rows index % 256 onwards, with 60 added to every
    // byte of a band of up to 40 rows that moves 7 rows per frame.
    Frame frame(std::uint64_t index) const;

private:
    SynthSize size_;
    std::vector<std::uint8_t> canvas_;  // width x (height + 256), BGRA
};

// The "still" mode shows motion 3 s out of every 8.
constexpr bool still_mode_producing(std::uint64_t ms_since_drawn) { return ms_since_drawn % 8000 < 3000; }

}  // namespace quorlink_desktop::host
