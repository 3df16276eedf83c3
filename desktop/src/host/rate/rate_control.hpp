// The product's rate control: the delay-based controller (gcc), and the
// loss-based one, which takes over for good when no transport-wide feedback
// has arrived 5 s into the encode thread, or runs from the start when
// RC_CC selects it. Logs its decisions and queues the "cc"/"abr" reports.
// Used on the encode thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/rate/gcc.hpp"
#include "host/rate/loss_rate.hpp"
#include "host/rate/rate.hpp"

namespace quorlink_desktop::host {

class AdaptiveRate final : public RateControl {
public:
    // Counted from the first frame sent: nothing is sent, and no feedback
    // can come, before the viewer's link is up.
    static constexpr std::uint64_t fallback_after_ms = 5000;
    static constexpr std::uint64_t delay_tick_ms = 100;
    static constexpr std::uint64_t hold_log_every = 50;
    static constexpr std::int32_t half_rate_below_kbps = 1500;

    explicit AdaptiveRate(CcKind kind) : kind_(kind) {}

    std::uint32_t cap_kbps(Size out, std::uint32_t capture_height) override;
    // Both controllers start where the delay-based one does, not at the
    // picture's cap: a keyframe at the cap overflows a narrow link at once.
    std::uint32_t start_kbps(std::uint32_t cap_kbps) override;
    void tick(const RateInputs& in, RateDecision& decision) override;
    void frame_submitted() override { ++window_frames_; }
    void capture_restarted(std::uint64_t delivered) override { window_delivered_base_ = delivered; }
    void set_relay(bool relay) override { relay_ = relay; }
    gcc::DelayController* delay_based() override { return kind_ == CcKind::delay_based ? &gcc_ : nullptr; }

    CcKind kind() const { return kind_; }
    const LossRate& loss_based() const { return loss_; }

private:
    void delay_tick(const RateInputs& in, RateDecision& decision);
    void loss_tick(const RateInputs& in, RateDecision& decision);

    CcKind kind_;
    bool relay_ = false;
    gcc::DelayController gcc_;
    LossRate loss_;
    std::optional<std::uint64_t> delay_last_ms_;
    std::uint64_t hold_count_ = 0;
    bool fallen_back_ = false;
    // The report window of the fps figures; its frame count is also the
    // loss-based controller's, reset at each of its ticks.
    std::uint64_t window_frames_ = 0;
    std::uint64_t window_start_ms_ = 0;
    std::uint64_t window_delivered_base_ = 0;
};

}  // namespace quorlink_desktop::host
