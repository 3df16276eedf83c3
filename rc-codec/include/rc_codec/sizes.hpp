// Byte sizes of the pictures rc_codec reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rc_codec {

// Packed I420 of w x h: the Y plane (w x h), then U and V, each
// ceil(w/2) x ceil(h/2), rows without gaps.
constexpr std::size_t i420_size(std::uint64_t width, std::uint64_t height) {
    return static_cast<std::size_t>(width * height + (height + 1) / 2 * 2 * ((width + 1) / 2));
}

// Packed BGRA results of the two downscalers.
constexpr std::size_t half_size(std::uint64_t width, std::uint64_t height) {
    return static_cast<std::size_t>((width / 2) * (height / 2) * 4);
}
constexpr std::size_t three_quarter_size(std::uint64_t width, std::uint64_t height) {
    return static_cast<std::size_t>((width * 3 / 4) * (height * 3 / 4) * 4);
}

// The least BGRA input of width x height at stride: the last row need not be
// padded to the stride.
constexpr std::size_t bgra_min_size(std::uint64_t width, std::uint64_t height, std::uint64_t stride) {
    return width == 0 || height == 0 ? 0 : static_cast<std::size_t>(stride * (height - 1) + 4 * width);
}

}  // namespace rc_codec
