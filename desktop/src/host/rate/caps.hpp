// The bitrate ceilings of the encoder: per picture size, on a relay link,
// and for each controller. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/encode_policy.hpp"

namespace quorlink_desktop::host {

// Bitrate ceiling for a picture of this many pixels: 6000, 12000 or 18000 kbps.
std::uint32_t pixel_cap_kbps(std::uint64_t pixels);

// The encoder's target: the controller's rate limited to the cap, or the
// cap while the controller has not decided yet (rate 0).
constexpr std::uint32_t encoder_target_kbps(std::uint32_t controller_kbps, std::uint32_t cap_kbps) {
    return controller_kbps > 0 && controller_kbps < cap_kbps ? controller_kbps : cap_kbps;
}

// RC_RELAY_CAP: trimmed signed decimal used when above 0, else 5000.
std::int32_t parse_relay_cap(std::optional<std::string_view> value);
// The same, read from the environment now (again for every relay frame).
std::int32_t relay_cap_kbps();

// The pixel cap, on a relay link no more than relay_cap_kbps().
std::uint32_t delay_cap_kbps(Size out, bool relay);
// 6000 at 720 lines, the pixel cap at 1440, else the pixel cap up to 12000.
std::uint32_t loss_cap_kbps(Size out, std::uint32_t capture_height);

}  // namespace quorlink_desktop::host
