// Words of the program that depend on the platform it runs on. Everything
// the page or a peer sees about "which platform" comes from here.
#pragma once

#include <string_view>

namespace quorlink_desktop::platform {

// Reported by engine_status, the launch lines and the host's hello.
inline constexpr std::string_view name = "linux";

// Device name when the user set no nickname: "{user}'s PC", or this.
inline constexpr std::string_view device_name_suffix = "'s PC";
inline constexpr std::string_view device_name_fallback = "This PC";

// Shown when screen capture cannot work; {} is the X display in use.
inline constexpr std::string_view screen_capture_refused =
    "Screen capture is not available: cannot capture the X display {}. "
    "Run Quorlink in an X11 session (DISPLAY set, MIT-SHM available), then retry.";

}  // namespace quorlink_desktop::platform
