// Pixel work of the host pipeline: BGRA to packed I420 and two fixed-ratio
// BGRA downscalers, all in exact integer arithmetic (results are fixed bit
// for bit; libyuv's differ, so these are our own). Pure functions, safe from
// any thread.
//
// BGRA input: 4 bytes per pixel (blue, green, red, alpha); row r starts at
// r * stride bytes. The input must hold at least stride * (height - 1) +
// 4 * width bytes (0 for an empty picture); a shorter one is a caller bug
// and throws std::invalid_argument. The _into forms write into a caller's
// buffer (reused across frames on the hot path), which must be at least the
// result's size, else they throw std::invalid_argument too.
//
// The default functions pick the fastest kernel for this CPU once (AVX2 when
// present, else portable C++); every kernel gives the same bytes as the
// scalar ones in rc_codec::reference, which spell out the formulas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rc_codec/error.hpp"
#include "rc_codec/sizes.hpp"

namespace rc_codec {

// Y = (9798 R + 19235 G + 3736 B + 16384) >> 15 per pixel; U and V from the
// per-channel mean of each 2x2 block's pixels inside the picture
// (full-range BT.601 scaled by 32768). Result: i420_size(width, height) bytes.
std::vector<std::uint8_t> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height, std::size_t stride);
void bgra_to_i420_into(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, std::span<std::uint8_t> out);

// Packed BGRA of floor(width/2) x floor(height/2): each channel (alpha too)
// the rounded mean of a 2x2 block; an odd last column or row is left out.
std::vector<std::uint8_t> bgra_downscale_half(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                              std::uint32_t height, std::size_t stride);
void bgra_downscale_half_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                              std::uint32_t height, std::size_t stride, std::span<std::uint8_t> out);

// Packed BGRA of 3*width/4 x 3*height/4: rows first, then columns, each group
// of four samples a b c d becoming (3a+b+2)>>2, (b+c+1)>>1, (c+3d+2)>>2.
// Fails with "dims must be multiples of 4" otherwise.
Result<std::vector<std::uint8_t>> bgra_downscale_3_4(std::span<const std::uint8_t> bgra,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::size_t stride);
Result<void> bgra_downscale_3_4_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                     std::uint32_t height, std::size_t stride,
                                     std::span<std::uint8_t> out);

// Plain scalar versions, literally the formulas: the yardstick of the tests
// and the benchmarks, too slow for the hot path.
namespace reference {
std::vector<std::uint8_t> bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height, std::size_t stride);
std::vector<std::uint8_t> bgra_downscale_half(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                              std::uint32_t height, std::size_t stride);
Result<std::vector<std::uint8_t>> bgra_downscale_3_4(std::span<const std::uint8_t> bgra,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::size_t stride);
}  // namespace reference

}  // namespace rc_codec
