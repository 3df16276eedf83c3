// Main-display capture over X11: MIT-SHM grabs of the root window, scaled to
// a target height (aspect kept, even width), BGRA with opaque alpha. XDamage
// on the root tells when the screen changed, so an unchanged screen gives no
// new picture. Used by one capture thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rc_net/error.hpp"

namespace quorlink_desktop::platform {

struct BgraImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;  // rows of width * 4 bytes, no padding
};

// Output width for a screen of src_width x src_height scaled to out_height:
// the aspect ratio kept, rounded to an even number of at least 2.
std::uint32_t scaled_width(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t out_height);

class X11ScreenCapture {
public:
    // Opens $DISPLAY and prepares the shared-memory grab. Errors say which
    // display and what failed.
    static rc_net::Result<std::unique_ptr<X11ScreenCapture>> build(std::uint32_t out_height);
    ~X11ScreenCapture();
    X11ScreenCapture(const X11ScreenCapture&) = delete;
    X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

    // Whether the screen changed since the last grab (true before the first
    // one), waiting up to max_wait for a change. Fails when the display is
    // lost. Without the DAMAGE extension every call says true.
    rc_net::Result<bool> wait_for_change(std::chrono::microseconds max_wait);

    // Grabs the screen now and marks it unchanged. Fails when the display is
    // lost or the grab fails.
    rc_net::Result<BgraImage> grab();

private:
    struct Impl;
    explicit X11ScreenCapture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether capture works: the display opens, MIT-SHM attaches and one grab of
// the root succeeds.
rc_net::Result<void> probe_screen_capture();

}  // namespace quorlink_desktop::platform
