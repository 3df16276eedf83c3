// The one-frame hand-over from a capture thread to the encode thread. A newer
// picture replaces one that was not taken yet; the capture never queues.
// Thread-safe; shared by a shared_ptr between the two threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorlink_desktop::host {

// One picture, BGRA, 4 bytes per pixel; row stride = bgra.size() / height.
struct Frame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> bgra;
};

class FrameSlot {
public:
    // Counts the frame as delivered, then stores it over any untaken one.
    void store(Frame frame);
    // The newest frame, leaving none.
    std::optional<Frame> take();

    void set_error(std::string text);
    // The last capture error, leaving none.
    std::optional<std::string> take_error();

    std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

private:
    std::mutex frame_mu_;
    std::optional<Frame> frame_;
    std::atomic<std::uint64_t> delivered_{0};
    std::mutex error_mu_;
    std::optional<std::string> error_;
};

}  // namespace quorlink_desktop::host
