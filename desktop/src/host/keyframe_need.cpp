#include "host/keyframe_need.hpp"

namespace quorlink_desktop::host {

bool KeyframeNeed::due(Clock::time_point now, Clock::duration response) const {
    if (owed_) return true;
    if (resync_ && resync_->load(std::memory_order_acquire)) return true;
    return requested_ && requested_->load(std::memory_order_acquire) && !request_waits(now, response);
}

KeyframeNeed::Taken KeyframeNeed::take(Clock::time_point now, Clock::duration response, bool scheduled) {
    Taken t;
    if (requested_ && (scheduled || !request_waits(now, response)))
        t.requested = requested_->exchange(false, std::memory_order_acq_rel);
    const bool resync = resync_ && resync_->exchange(false, std::memory_order_acq_rel);
    t.force = scheduled || t.requested || resync || owed_;
    return t;
}

}  // namespace quorlink_desktop::host
