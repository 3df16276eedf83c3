#include "shell/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace quorlink_desktop::shell {

namespace {
constexpr int icon_side = 32;

// A ring with a dot: two screens linked. Drawn once from code so no image
// file has to travel with the program.
const std::array<std::uint8_t, icon_side * icon_side * 4>& icon_pixels() {
    static const auto pixels = [] {
        std::array<std::uint8_t, icon_side * icon_side * 4> px{};
        for (int y = 0; y < icon_side; ++y)
            for (int x = 0; x < icon_side; ++x) {
                double dx = x + 0.5 - 16, dy = y + 0.5 - 16, r = std::sqrt(dx * dx + dy * dy);
                auto* p = &px[(y * icon_side + x) * 4];
                double ring = std::clamp(1.0 - std::abs(r - 11.5) / 3.0, 0.0, 1.0);
                double dot = std::clamp(4.5 - r, 0.0, 1.0);
                double a = std::max(ring, dot);
                p[0] = 0x2b;
                p[1] = static_cast<std::uint8_t>(0x6c + 0x40 * dot);
                p[2] = 0xe0;
                p[3] = static_cast<std::uint8_t>(255 * a);
            }
        return px;
    }();
    return pixels;
}
}  // namespace

GdkPixbuf* make_window_icon() {
    const auto& px = icon_pixels();
    return gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_side, icon_side, icon_side * 4,
                                    nullptr, nullptr);
}

}  // namespace quorlink_desktop::shell
