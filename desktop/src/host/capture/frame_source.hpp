// The host's frame sources: the capture thread that keeps a FrameSlot filled
// with the newest screen picture (X11 main display, or synthetic pictures
// when RC_SYNTH_CAPTURE is set), and the check whether capture can work.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/capture/frame_slot.hpp"
#include "host/host_log.hpp"

namespace quorlink_desktop {

// True when RC_SYNTH_CAPTURE is set, or when the X display opens and a
// shared-memory grab of its root works within 5 s.
bool screen_capture_available();
// The same for a task: the check waits on the blocking pool, never on a runtime worker.
boost::asio::awaitable<bool> screen_capture_check();

// The refusal text for a host start when screen_capture_available() is
// false; names the X display.
std::string screen_capture_refusal_text();

}  // namespace quorlink_desktop

namespace quorlink_desktop::host {

// Inputs of one capture thread. The thread runs while `stop` is false and
// `*host_gen == own_gen`; these are tested before each frame. A change of
// the requested height does not end it: the encode loop sees the change at
// its tick, stops this thread and starts one at the new height. A thread
// that ended on its own would leave a height that came and went between two
// ticks with no capture at all.
struct CaptureArgs {
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> host_gen;
    // App.capture_height, as the loop passes it; not a run condition.
    std::shared_ptr<std::atomic<std::uint32_t>> requested_height;
    std::uint32_t fps = 30;
    std::uint64_t own_gen = 0;
    std::uint32_t capture_height = 1080;
    LogFn log = default_log();
};

// The capture thread's body. Capture failures end it with the slot's last
// error set to "build failed: {}" or "get_next_frame: {}".
void capture_thread(CaptureArgs args);

// Starts capture_thread on a detached thread.
void spawn_capture_thread(CaptureArgs args);

// The synthetic source, run on the capture thread.
void synth_capture(std::string_view mode, const CaptureArgs& args);

// Height of the platform capture for a requested capture height.
constexpr std::uint32_t platform_output_height(std::uint32_t capture_height) {
    return capture_height == 720 ? 720 : capture_height == 1440 ? 1440 : 1080;
}

}  // namespace quorlink_desktop::host
