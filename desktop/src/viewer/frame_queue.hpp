// The queue of received VP8 frames from the viewer's link task to its decode
// thread. Bounded: when decoding falls behind, what waits is worth nothing
// once a newer keyframe is there, and a backlog past the bound is a picture
// too old to show. So:
//  - a keyframe drops every frame waiting before it (none is referenced by
//    it or by what follows);
//  - a delta frame that finds the queue full (30 frames or 16 MiB) drops
//    the queue and itself: the reference chain is broken, so a keyframe is
//    asked for and later delta frames are dropped until one comes (asked
//    again every 30 frames while it does not);
//  - the decode thread takes all that waits at once, so that it hands over
//    a picture per wake however fast frames come.
// Skipped frames are logged on the first and then every 150th.
//
// Threads: push never waits and may be called from any thread; one thread
// takes. The counts may be read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <rc_net/channel.hpp>

#include "queue_ends.hpp"

namespace quorlink_desktop {

using Vp8Frame = std::vector<std::uint8_t>;

// A VP8 key frame: the frame tag's bit 0 clear and the start code after it.
bool is_vp8_keyframe(std::span<const std::uint8_t> frame);

struct FrameQueueLimits {
    std::size_t max_frames = 30;
    std::size_t max_bytes = 16u << 20;
    // While a keyframe is awaited, it is asked for again after this many
    // frames skipped.
    std::uint64_t reask_every = 30;
};

class FrameQueue : public QueueCore<Vp8Frame> {
public:
    using LogFn = std::function<void(std::string_view)>;
    FrameQueue(LogFn log, std::function<void()> want_keyframe, FrameQueueLimits limits = {})
        : log_(std::move(log)), want_keyframe_(std::move(want_keyframe)), limits_(limits) {}
    FrameQueue() : FrameQueue({}, {}) {}

    // sent (queued, or skipped as described above) or closed.
    rc_net::SendOutcome push(Vp8Frame frame);
    // Everything waiting, oldest first, waiting for at least one frame;
    // empty at the end of the stream.
    std::vector<Vp8Frame> take_all();
    std::optional<Vp8Frame> try_take();
    // Drops what waits and lets go of the keyframe callback.
    void close_receiver();

    struct Counts {
        std::uint64_t pushed = 0;
        std::uint64_t skipped = 0;
        std::uint64_t keyframe_asks = 0;
        std::size_t frames = 0, bytes = 0;  // waiting now
        std::size_t peak_frames = 0, peak_bytes = 0;
    };
    Counts counts() const;

private:
    // Under mu_: counts n skipped frames; sets log_it when a line is due.
    void skip(std::size_t n, bool& log_it);
    void drop_queued(std::deque<Vp8Frame>& into);

    const LogFn log_;
    std::function<void()> want_keyframe_;  // let go with the receiver
    const FrameQueueLimits limits_;
    Counts counts_;
    bool awaiting_keyframe_ = false;
    std::uint64_t skipped_while_awaiting_ = 0;
};

// The two ends: the link task holds the sender, the decode thread the
// receiver.
using FrameSender = QueueSender<FrameQueue, Vp8Frame>;

class FrameReceiver : public QueueReceiver<FrameQueue> {
public:
    using QueueReceiver::QueueReceiver;
    std::vector<Vp8Frame> take_all() { return queue() ? queue()->take_all() : std::vector<Vp8Frame>{}; }
    std::optional<Vp8Frame> try_recv() { return queue() ? queue()->try_take() : std::nullopt; }
};

struct FrameChannelEnds {
    FrameSender tx;
    FrameReceiver rx;
};

// Both ends of `queue` (a new one that logs nothing and asks for nothing
// when none is given).
FrameChannelEnds make_frame_channel(std::shared_ptr<FrameQueue> queue = nullptr);

}  // namespace quorlink_desktop
