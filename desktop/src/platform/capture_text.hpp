// User-facing texts of screen capture on this platform.
#pragma once

#include <string_view>

namespace quorlink_desktop::platform {

// Refusal of a host start when the screen cannot be captured; {} is the X
// display name ($DISPLAY).
inline constexpr std::string_view screen_capture_refused_fmt =
    "Screen capture not available on X display \"{}\". Run Quorlink in an X11 session whose display "
    "offers MIT-SHM (DISPLAY set to a local display), then retry.";

}  // namespace quorlink_desktop::platform
