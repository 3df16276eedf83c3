// The pure decisions of the host's encode loop: its settings, the scaling
// plan, the keyframe schedule and the CPU back-off. No state of their own
// beyond what the caller passes; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorlink_desktop::host {

// --- settings (a value of nullopt means the variable is unset or not text) ---

// 60 only for a value that parses (trimmed, optional "+") as exactly 60; else 30.
std::uint32_t parse_fps(std::optional<std::string_view> value);
// Trimmed signed decimal in -16..16, else -4.
std::int32_t parse_cpu_used(std::optional<std::string_view> value);
// Trimmed signed decimal >= 0, else 300.
std::int32_t parse_kf_max_pct(std::optional<std::string_view> value);
// Trimmed signed decimal 0, 1 or 2, else 0.
std::int32_t parse_screen_content(std::optional<std::string_view> value);
// Trimmed signed decimal in 2..63, else 0 (meaning the encoder's ceiling of 63).
std::int32_t parse_max_q(std::optional<std::string_view> value);
// False only for "0", "off" or "false" after trimming (exact case).
bool parse_idle_refine(std::optional<std::string_view> value);

// The same, read from the environment now.
std::uint32_t fps_setting();
std::int32_t cpu_used_setting();
std::int32_t kf_max_pct_setting();
std::int32_t screen_content_setting();
bool idle_refine_setting();
// RC_MAX_Q: the raw value for the encoder options (0 = 63).
std::int32_t max_quantizer();

// Trimmed signed 32-bit decimal with an optional sign; nullopt otherwise.
std::optional<std::int32_t> parse_i32(std::string_view text);

// --- pictures ---

// The requested capture height as the loop compares and logs it: 0 reads as
// 1080, any other value is kept (900 captures at 1080 lines but stays 900).
constexpr std::uint32_t effective_height(std::uint32_t requested) { return requested == 0 ? 1080 : requested; }

// Output width the scalers aim at: 720 -> 1280, 1440 -> 2560, else 1920.
constexpr std::uint32_t target_width(std::uint32_t capture_height) {
    return capture_height == 720 ? 1280 : capture_height == 1440 ? 2560 : 1920;
}

enum class Scale { none, half, three_quarters };
// Halve when the picture is at least twice the target and the halves are
// even; else three quarters when both sides are multiples of 8 and the
// result still reaches the target; else leave it.
Scale choose_scale(std::uint64_t width, std::uint64_t height, std::uint32_t target);

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
Size scaled_size(std::uint64_t width, std::uint64_t height, Scale scale);

// --- keyframes ---

// Every 2 seconds of submitted frames: max(2 * fps / divisor, 1).
constexpr std::uint64_t keyframe_period(std::uint32_t fps, std::uint32_t divisor) {
    std::uint64_t p = 2ULL * fps / (divisor == 0 ? 1 : divisor);
    return p == 0 ? 1 : p;
}
constexpr bool keyframe_due(std::uint64_t frames, std::uint64_t period) { return frames % period == 0; }

// Repeated failures are logged the first time and then every `every` times.
constexpr bool log_repeat(std::uint64_t count, std::uint64_t every) { return count == 1 || count % every == 0; }

// Duration handed on with an encoded frame: the time since the previous
// queued one, clamped to 5..500 ms.
std::chrono::nanoseconds frame_duration(std::chrono::steady_clock::duration since_last);

// --- CPU back-off ---

// Once per thread the encoder moves to cpu_used -6 when the average cost of
// a frame stays above 80 % of the frame budget for 5 s.
struct CpuPolicy {
    static constexpr std::int32_t backoff_cpu_used = -6;
    static constexpr int over_budget_s = 5;

    bool backed_off = false;                                         // lives for the thread
    std::optional<std::chrono::steady_clock::time_point> over_since;  // reset per capture

    struct Backoff {
        std::int32_t from = 0;
        std::int32_t to = backoff_cpu_used;
        double cost_ms = 0;
        double budget_ms = 0;
    };
    // One frame's check. Returns the back-off to apply (rebuild the encoder at
    // `to`) or none.
    std::optional<Backoff> step(std::int32_t cpu_used, double cost_avg_ms, std::uint32_t fps,
                                std::chrono::steady_clock::time_point now);
};

}  // namespace quorlink_desktop::host
