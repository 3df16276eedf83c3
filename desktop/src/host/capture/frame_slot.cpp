#include "host/capture/frame_slot.hpp"

#include <utility>

namespace quorlink_desktop::host {

void FrameSlot::store(Frame frame) {
    delivered_.fetch_add(1, std::memory_order_relaxed);
    std::optional<Frame> old;
    {
        std::lock_guard lock(frame_mu_);
        old = std::exchange(frame_, std::move(frame));
    }
    // `old` is freed here, outside the lock: a multi-megabyte free should not
    // hold up the encode thread.
}

std::optional<Frame> FrameSlot::take() {
    std::lock_guard lock(frame_mu_);
    return std::exchange(frame_, std::nullopt);
}

void FrameSlot::set_error(std::string text) {
    std::lock_guard lock(error_mu_);
    error_ = std::move(text);
}

std::optional<std::string> FrameSlot::take_error() {
    std::lock_guard lock(error_mu_);
    return std::exchange(error_, std::nullopt);
}

}  // namespace quorlink_desktop::host
