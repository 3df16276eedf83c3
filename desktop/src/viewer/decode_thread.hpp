// The native viewer's decode thread: at each wake it decodes every VP8 frame
// that waits in its bounded queue, compresses the newest picture of that
// batch to JPEG under the quality ladder and leaves it in the JpegFrameSlot.
// Ends when the frame queue is closed and empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rc_net/channel.hpp>

#include "app.hpp"
#include "viewer/frame_queue.hpp"
#include "viewer/jpegctl.hpp"

namespace quorlink_desktop {

// Keyframe requests from the decode thread to its task (unbounded, empty).
struct KeyframeWanted {};
using KeyframeSender = rc_net::Sender<KeyframeWanted>;
using KeyframeReceiver = rc_net::Receiver<KeyframeWanted>;
inline rc_net::ChannelEnds<KeyframeWanted> make_keyframe_channel() {
    return rc_net::make_channel<KeyframeWanted>(rc_net::unbounded);
}
using LogFn = std::function<void(std::string_view)>;

// The largest picture the viewer decodes.
inline constexpr std::uint32_t decode_max_side = 2560;

// Decode and JPEG failures share one counter that is never reset; the first
// failure and then every 30th is logged.
class ErrorCounter {
public:
    static constexpr std::uint64_t log_every = 30;
    // Counts one failure; true when this one is logged. number() is then its
    // number (1, 31, 61, ...).
    bool count() { return total_++ % log_every == 0; }
    std::uint64_t number() const { return total_; }

private:
    std::uint64_t total_ = 0;
};

// The figures of the "[viewer] pump/5s" line.
struct PumpWindow {
    std::uint64_t taken = 0;   // frames taken off the channel
    std::uint64_t stored = 0;  // pictures stored in the slot
    std::uint64_t jpeg_sum_ms = 0, jpeg_count = 0, jpeg_max_ms = 0;
    std::uint64_t batch_max = 0, starve_max_ms = 0, gap_max_ms = 0;
    std::uint64_t errors_at_start = 0;
};

std::string format_pump_line(const PumpWindow& w, double window_s, std::uint64_t errors_now,
                             const jpegctl::Ladder& ladder);

struct DecodeThreadIo {
    FrameReceiver frames;
    KeyframeSender keyframes;
    std::shared_ptr<JpegFrameSlot> slot;
    bool diag = false;
    LogFn log;
};

// The thread's body; returns when the thread ends.
void run_decode_thread(DecodeThreadIo io);

// Wall-clock milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t wall_ms();

// Replaces the slot's untaken picture and stamps stored_ms.
void store_jpeg(JpegFrameSlot& slot, std::vector<std::uint8_t> jpeg);

// Stamps pulled_ms and takes the waiting picture; empty when none waits.
std::vector<std::uint8_t> take_frame(JpegFrameSlot& slot);

}  // namespace quorlink_desktop
