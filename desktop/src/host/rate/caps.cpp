#include "host/rate/caps.hpp"

#include <algorithm>

#include "config.hpp"

namespace quorlink_desktop::host {

namespace {

constexpr std::int32_t default_relay_cap_kbps = 5000;
constexpr std::uint32_t loss_cap_720_kbps = 6000;
constexpr std::uint32_t loss_cap_max_kbps = 12000;

std::uint32_t pixel_cap(Size out) { return pixel_cap_kbps(std::uint64_t{out.width} * out.height); }

}  // namespace

std::uint32_t pixel_cap_kbps(std::uint64_t pixels) {
    if (pixels <= 1'100'000) return 6000;
    if (pixels <= 2'400'000) return 12000;
    return 18000;
}

std::int32_t parse_relay_cap(std::optional<std::string_view> value) {
    auto v = value ? parse_i32(*value) : std::nullopt;
    return v && *v > 0 ? *v : default_relay_cap_kbps;
}

std::int32_t relay_cap_kbps() {
    auto v = env_text("RC_RELAY_CAP");
    return parse_relay_cap(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::uint32_t delay_cap_kbps(Size out, bool relay) {
    std::uint32_t cap = pixel_cap(out);
    if (relay) cap = std::min(cap, static_cast<std::uint32_t>(relay_cap_kbps()));
    return cap;
}

std::uint32_t loss_cap_kbps(Size out, std::uint32_t capture_height) {
    if (capture_height == 720) return loss_cap_720_kbps;
    if (capture_height == 1440) return pixel_cap(out);
    return std::min(pixel_cap(out), loss_cap_max_kbps);
}

}  // namespace quorlink_desktop::host
