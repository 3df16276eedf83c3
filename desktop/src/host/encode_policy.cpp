#include "host/encode_policy.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "config.hpp"

namespace quorlink_desktop::host {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

}  // namespace

std::optional<std::int32_t> parse_i32(std::string_view text) {
    std::string_view t = trim(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::uint32_t parse_fps(std::optional<std::string_view> value) {
    if (!value) return 30;
    auto v = parse_u64(trim(*value));
    return v && *v == 60 ? 60 : 30;
}

std::int32_t parse_cpu_used(std::optional<std::string_view> value) {
    auto v = value ? parse_i32(*value) : std::nullopt;
    return v && *v >= -16 && *v <= 16 ? *v : -4;
}

std::int32_t parse_kf_max_pct(std::optional<std::string_view> value) {
    auto v = value ? parse_i32(*value) : std::nullopt;
    return v && *v >= 0 ? *v : 300;
}

std::int32_t parse_screen_content(std::optional<std::string_view> value) {
    auto v = value ? parse_i32(*value) : std::nullopt;
    return v && *v >= 0 && *v <= 2 ? *v : 0;
}

std::int32_t parse_max_q(std::optional<std::string_view> value) {
    auto v = value ? parse_i32(*value) : std::nullopt;
    return v && *v >= 2 && *v <= 63 ? *v : 0;
}

bool parse_idle_refine(std::optional<std::string_view> value) {
    if (!value) return true;
    auto t = trim(*value);
    return !(t == "0" || t == "off" || t == "false");
}

std::uint32_t fps_setting() { return parse_fps(view(env_text("RC_FPS"))); }
std::int32_t cpu_used_setting() { return parse_cpu_used(view(env_text("RC_CPU_USED"))); }
std::int32_t kf_max_pct_setting() { return parse_kf_max_pct(view(env_text("RC_KF_MAX_PCT"))); }
std::int32_t screen_content_setting() { return parse_screen_content(view(env_text("RC_SCREEN_CONTENT"))); }
bool idle_refine_setting() { return parse_idle_refine(view(env_text("RC_IDLE_REFINE"))); }
std::int32_t max_quantizer() { return parse_max_q(view(env_text("RC_MAX_Q"))); }

Scale choose_scale(std::uint64_t width, std::uint64_t height, std::uint32_t target) {
    if (width >= 2ULL * target && (width / 2) % 2 == 0 && (height / 2) % 2 == 0) return Scale::half;
    if (width % 8 == 0 && height % 8 == 0 && width * 3 / 4 >= target) return Scale::three_quarters;
    return Scale::none;
}

Size scaled_size(std::uint64_t width, std::uint64_t height, Scale scale) {
    switch (scale) {
    case Scale::half: return {static_cast<std::uint32_t>(width / 2), static_cast<std::uint32_t>(height / 2)};
    case Scale::three_quarters:
        return {static_cast<std::uint32_t>(width * 3 / 4), static_cast<std::uint32_t>(height * 3 / 4)};
    case Scale::none: break;
    }
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::chrono::nanoseconds frame_duration(std::chrono::steady_clock::duration since_last) {
    using namespace std::chrono;
    return std::clamp<nanoseconds>(duration_cast<nanoseconds>(since_last), milliseconds(5), milliseconds(500));
}

std::optional<CpuPolicy::Backoff> CpuPolicy::step(std::int32_t cpu_used, double cost_avg_ms, std::uint32_t fps,
                                                  std::chrono::steady_clock::time_point now) {
    if (backed_off || cpu_used < -5 || cost_avg_ms <= 0) return std::nullopt;
    double budget = 1000.0 / fps;
    if (cost_avg_ms <= 0.8 * budget) {
        over_since.reset();
        return std::nullopt;
    }
    if (!over_since) over_since = now;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *over_since).count() < over_budget_s)
        return std::nullopt;
    backed_off = true;
    return Backoff{cpu_used, backoff_cpu_used, cost_avg_ms, budget};
}

}  // namespace quorlink_desktop::host
