// Idle refinement: while the screen stands still, the encode loop spends its
// idle ticks re-encoding the last picture under a falling quantizer ceiling,
// so that a still picture sharpens after the viewer got a cheap version of
// it. A window of steps opens after 350 ms without a new frame, takes at
// most one step every 250 ms, closes on a quality or size limit and ends
// when new content arrives; at its end the encoder's settings come back and
// a rate the refine frames proved may be handed to the delay-based
// controller. Used on the encode thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <rc_net/error.hpp>

#include "host/host_log.hpp"

namespace quorlink_desktop::host {

// What a window needs of the encode loop's encoder and its last picture.
class RefineEncoder {
public:
    virtual ~RefineEncoder() = default;
    virtual bool has_encoder() const = 0;
    // An encoder and a last picture of the encoder's size exist.
    virtual bool can_encode() const = 0;
    virtual rc_net::Result<void> set_max_q(std::int32_t q) = 0;
    // The bitrate last set on the encoder.
    virtual std::uint32_t bitrate() const = 0;
    virtual rc_net::Result<void> set_bitrate(std::uint32_t kbps) = 0;
    // Encodes the last picture without a forced keyframe and hands a
    // non-empty result over like a new frame; gives its size, 0 when the
    // encoder skipped it. Advances the time stamp and the last quantizer.
    virtual rc_net::Result<std::uint64_t> encode_last() = 0;
    virtual std::optional<std::int32_t> last_qp() const = 0;
    virtual void forget_qp() = 0;
};

// The rate side at one tick: the loop's controller rate and cap, and the
// delay-based controller's figures and adoption (absent with the
// loss-based one).
struct RefineRate {
    bool delay_based = false;
    bool allowed = false;  // the last delay-based decision allows refinement
    std::int32_t controller_kbps = 0;
    std::uint32_t cap_kbps = 0;
    double incoming_kbps = 0;    // the delay-based controller's measured rate
    std::int32_t current_kbps = 0;  // the delay-based controller's current rate
    // Makes `kbps` the delay-based controller's current rate and feeds the
    // probe into its capacity estimate; gives the rate it set (clamped).
    std::function<std::int32_t(double kbps, double probe_kbps)> adopt;
};

// The rate a window end adopted: the controller's new current rate and the
// loop's frame divisor for it.
struct Adoption {
    std::int32_t kbps = 0;
    std::uint32_t divisor = 1;
};

class Refiner {
public:
    static constexpr std::array<std::int32_t, 6> ladder = {58, 52, 44, 36, 30, 26};
    static constexpr std::uint64_t still_after_ms = 350;
    static constexpr std::uint64_t step_every_ms = 250;

    Refiner(bool on, std::int32_t base_max_q, LogFn log) : on_(on), base_max_q_(base_max_q), log_(std::move(log)) {}

    // A new frame arrived (or refinement is off): the still period restarts
    // and an open window ends.
    std::optional<Adoption> new_content(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate);
    // A processed tick that found no new frame.
    std::optional<Adoption> idle_tick(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate);

    bool on() const { return on_; }
    bool active() const { return active_; }
    // Steps of the open window, 0 when none is open (for the rate reports).
    std::uint32_t open_steps() const { return active_ && !closed_ ? steps_ : 0; }

private:
    std::optional<Adoption> end_window(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate);
    std::optional<Adoption> close(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate);
    void step(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate, std::int32_t kbps);
    void log(std::string_view line) const {
        if (log_) log_(line);
    }

    bool on_;
    std::int32_t base_max_q_;
    LogFn log_;

    std::optional<std::uint64_t> still_since_;
    bool closed_ = false;
    bool active_ = false;
    bool over_budget_ = false;
    std::uint32_t steps_ = 0;
    std::uint32_t small_count_ = 0;
    std::uint32_t back_offs_ = 0;
    std::uint32_t rung_ = 0;
    std::uint64_t last_step_ = 0;
    std::uint64_t window_start_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t last_size_ = 0;
};

}  // namespace quorlink_desktop::host
