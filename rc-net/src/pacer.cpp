#include "rc_net/pacer.hpp"

#include <algorithm>

namespace rc_net {

std::chrono::microseconds Pacer::admit(std::size_t bytes, bool first_of_frame, Clock::time_point now,
                                       std::optional<Clock::time_point> handed_over) {
    using std::chrono::microseconds;
    if (first_of_frame) {
        frame_start_ = std::min(handed_over.value_or(now), now);
        released_ = false;
    }
    if (kbps_ == 0) {
        drained_at_.reset();
        return microseconds{0};
    }
    Clock::time_point start = std::max(drained_at_.value_or(now), now - burst);
    // A frame held back long enough catches up: the bucket forgets what it
    // owed and goes on from now at the faster rate.
    if (!released_ && (now - frame_start_ >= max_hold || start - frame_start_ >= max_hold)) {
        released_ = true;
        start = std::max(now, frame_start_);
    }
    if (released_ && start - frame_start_ >= holds_until_at_once * max_hold) start = std::max(now, frame_start_);
    const double kbps = kbps_ * (released_ ? catch_up : 1.0);
    const auto wait = std::max(microseconds{0}, std::chrono::duration_cast<microseconds>(start - now));
    // kbps is bits per millisecond: the packet's time on the wire in us.
    const auto on_wire = microseconds{static_cast<std::int64_t>(static_cast<double>(bytes) * 8 * 1000 / kbps)};
    drained_at_ = start + on_wire;
    return wait;
}

}  // namespace rc_net
