// A number drawn into a picture as black and white blocks in its top-left
// corner, each bit followed by its complement so that a damaged stamp reads
// as none rather than as a wrong number. Blocks go in rows of 32: 16 bits fill
// one row (the bits, then their complements); 32 bits take two (the bits
// above their complements). Black and white survive VP8, the road's shrinks
// and JPEG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "host/capture/frame_slot.hpp"

namespace quorlink_desktop::host {

constexpr unsigned stamp_blocks_per_row = 32;

// `bits` (1..32) of `value` in blocks `block_px` square; blocks that would
// fall outside the picture are left out.
void write_stamp(Frame& f, std::uint32_t value, unsigned bits, std::uint32_t block_px);

// The value in a grey picture `gw` x `gh` that shows the stamped picture
// whole, where one block is `block` grey pixels wide; none when a bit and its
// complement disagree or the stamp does not fit.
std::optional<std::uint32_t> read_stamp(std::span<const std::uint8_t> grey, int gw, int gh, double block,
                                        unsigned bits);

// The capture clock stamp: the low 32 bits of the wall-clock milliseconds in
// blocks of 1/64 of the picture's width, so a reader needs only the picture it
// has, whatever the host's and viewer's shrinks did to it.
constexpr unsigned clock_stamp_bits = 32;
constexpr std::uint32_t clock_stamp_block_px(std::uint64_t frame_width) {
    return static_cast<std::uint32_t>(frame_width / 64);
}
void write_clock_stamp(Frame& f, std::uint32_t ms);
// Milliseconds from a clock stamp to `at_ms` on the same clock, modulo 2^32;
// none when the stamp lies after `at_ms` (a difference of 2^31 or more).
constexpr std::optional<std::uint32_t> clock_stamp_age_ms(std::uint32_t stamp, std::uint64_t at_ms) {
    auto age = static_cast<std::uint32_t>(static_cast<std::uint32_t>(at_ms) - stamp);
    if (age >= 0x8000'0000u) return std::nullopt;
    return age;
}
// The clock stamp of a JPEG, decoded grey (at half size when that keeps a
// block 8 pixels or more); none when it does not decode or no stamp reads.
std::optional<std::uint32_t> read_clock_stamp_jpeg(std::span<const std::uint8_t> jpeg);

}  // namespace quorlink_desktop::host
