#include "host/capture/keyframe_need.hpp"

namespace quorlink_desktop::host {

bool KeyframeNeed::due() const {
    if (owed_) return true;
    if (resync_ && resync_->load(std::memory_order_acquire)) return true;
    return requested_ && requested_->load(std::memory_order_acquire);
}

KeyframeNeed::Taken KeyframeNeed::take(bool scheduled) {
    Taken t;
    t.requested = requested_ && requested_->exchange(false, std::memory_order_acq_rel);
    const bool resync = resync_ && resync_->exchange(false, std::memory_order_acq_rel);
    t.force = scheduled || t.requested || resync || owed_;
    return t;
}

}  // namespace quorlink_desktop::host
