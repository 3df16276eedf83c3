// The host's encode thread: at a fixed frame rate it takes the newest
// captured picture from a FrameSlot, scales it, converts it to I420, encodes
// it as VP8 and hands the frame to the video-send task through a bounded
// channel of 2 without ever waiting on it. It starts (and restarts, on a new
// requested height or a revert) the capture thread that fills the slot, and
// runs until the host generation moves on or something fails for good.
//
// Threads: capture_loop runs on its own thread. It shares only atomics, the
// FrameSlot (its mutex), the feedback sink (its mutex) and the channel (its
// own lock) with other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <rc_codec/vp8.hpp>
#include <rc_net/cc.hpp>
#include <rc_net/channel.hpp>

#include "host/capture/frame_slot.hpp"
#include "host/capture/frame_source.hpp"
#include "host/capture/keyframe_need.hpp"
#include "host/capture/refine.hpp"
#include "host/encode_policy.hpp"
#include "host/host_log.hpp"
#include "host/rate/rate.hpp"
#include "host/viewer_report.hpp"

namespace quorlink_desktop::host {

// One encoded frame for the video track, with the time it stands for.
struct VideoItem {
    std::vector<std::uint8_t> bytes;
    std::chrono::nanoseconds duration{};
    // The rate its packets may leave at (0: unpaced).
    std::uint32_t pace_kbps = 0;
};
using VideoSender = rc_net::Sender<VideoItem>;
using VideoReceiver = rc_net::Receiver<VideoItem>;
inline constexpr std::size_t video_channel_capacity = 2;
inline rc_net::ChannelEnds<VideoItem> make_video_channel() {
    return rc_net::make_channel<VideoItem>(video_channel_capacity);
}

// The file log and standard error: where the encode thread's lines go.
void log_to_file_and_stderr(std::string_view line);

// --- the encode loop ---

struct CaptureLoopArgs {
    // The loop runs while *host_gen == own_gen.
    std::shared_ptr<std::atomic<std::uint64_t>> host_gen;
    std::uint64_t own_gen = 0;
    // App.capture_height: read every tick (0 means 1080), written on a revert.
    std::shared_ptr<std::atomic<std::uint32_t>> requested_height;
    // The session's transport-wide feedback, for the rate controller; may be null.
    std::shared_ptr<rc_net::cc::FeedbackSink> feedback;
    // The session's keyframe request: taken with one exchange per frame.
    std::shared_ptr<std::atomic<bool>> keyframe_requested;
    // Raised by the video sender when a frame could not be sent: the viewer
    // lost a reference, so the next frame is a keyframe. May be null.
    std::shared_ptr<std::atomic<bool>> resync;
    // False until the connection can carry video: frames before it are taken
    // and discarded, and the first one after it is a keyframe. Null: ready.
    std::shared_ptr<std::atomic<bool>> ready;
    // Where encoded frames go (capacity 2). Closed when the loop ends.
    VideoSender video;
    // The viewer's receive reports, for the rate controllers; may be null.
    std::shared_ptr<ViewerReport> report;
    // The host report channel (capacity 8): rate reports, never waited on.
    ReportSender reports;
    // Makes the rate controller at thread start; empty: make_rate_control.
    std::function<std::unique_ptr<RateControl>(CcKind)> make_rate;
    // Starts the capture thread for one capture height; empty: spawn_capture_thread.
    std::function<void(CaptureArgs)> start_capture;
    // Called once when the loop ends for any reason but a newer generation
    // (capture failure without a height to revert to, encoder failure), so
    // that the pipeline can close its session.
    std::function<void()> on_end;
    // Log sink for every line of the loop; empty: file log and stderr. The
    // capture thread gets the same sink.
    LogFn log;
};

// The body of the encode thread; returns when the loop has ended.
void capture_loop(CaptureLoopArgs args);

// --- pieces of the loop, for the loop and its tests ---

// Queues encoded frames on the video channel without waiting. A full or
// closed channel discards the frame, which is counted and logged (first, then
// every 150th); the caller must then send a keyframe next.
class FrameHandover {
public:
    using Clock = std::chrono::steady_clock;
    FrameHandover(VideoSender channel, LogFn log, Clock::time_point start);
    ~FrameHandover();
    FrameHandover(const FrameHandover&) = delete;
    FrameHandover& operator=(const FrameHandover&) = delete;

    // True when queued.
    bool offer(std::vector<std::uint8_t> bytes, Clock::time_point now, std::uint32_t pace_kbps = 0);
    std::uint64_t dropped() const { return dropped_; }
    // Closes the channel: the video-send task sees the sender gone.
    void close();

private:
    VideoSender channel_;
    LogFn log_;
    Clock::time_point last_queued_;
    std::uint64_t dropped_ = 0;
};

// Inputs of the per-frame work that stay fixed for the thread.
struct EncodeSettings {
    std::uint32_t fps = 30;
    std::int32_t cpu_used = -4;
};

// The per-frame work of the loop (scaling, conversion, cap, CPU back-off,
// encoder upkeep, keyframe choice, encode, hand-over, statistics) with the
// state it keeps across frames. Used on the encode thread only.
class EncodeStage {
public:
    using Clock = std::chrono::steady_clock;

    struct Shared {
        std::shared_ptr<std::atomic<bool>> keyframe_requested;
        std::shared_ptr<std::atomic<bool>> resync;
        std::shared_ptr<std::atomic<bool>> ready;
        rc_net::cc::FeedbackSink* feedback = nullptr;
        std::shared_ptr<ViewerReport> report = nullptr;
        ReportSender reports = {};
    };

    EncodeStage(EncodeSettings settings, Shared shared, std::unique_ptr<RateControl> rate,
                FrameHandover& handover, LogFn log, Clock::time_point start);

    // A capture (re)start with the new capture's slot: the encoder, the last
    // frame, the back-off timer and the statistics windows start afresh.
    void restart_capture(std::shared_ptr<FrameSlot> slot, Clock::time_point now);
    // Before a capture restart or at the end: the encoder and the last frame go.
    void release_encoder();

    // Rate control and the frame divisor, once per tick. False when this
    // tick takes no frame (divisor 2, every other tick).
    bool tick(Clock::time_point now);

    // One new picture at `capture_height`. False when the encoder failed and
    // the loop must end.
    bool process(const Frame& frame, std::uint32_t capture_height, Clock::time_point now);

    // A tick that took no new picture: idle refinement may re-encode the
    // last one.
    void idle(Clock::time_point now);

    // The per-second diagnostics line, when diagnostics are on.
    void diag_tick(Clock::time_point now);

    std::uint64_t frames() const { return frames_; }
    std::int64_t pts() const { return pts_; }
    std::int32_t cpu_used() const { return cpu_used_; }
    std::uint32_t cap_kbps() const { return cap_kbps_; }
    std::uint64_t rc_skipped() const { return rc_skipped_; }
    // The last encoded frame's quantizer (0..63).
    std::optional<std::int32_t> last_quantizer() const { return floor_qp_; }
    // Capture height of the last encoded frame.
    std::optional<std::uint32_t> last_height() const { return last_height_; }
    const RateDecision& decision() const { return decision_; }
    bool relay() const { return relay_; }

private:
    void log(std::string_view line) const { log_(line); }
    std::uint64_t ms_at(Clock::time_point now) const;
    // Frame intervals since the thread started, on the loop's clock.
    std::int64_t ticks_at(Clock::time_point now) const;
    // The time stamp of a new picture, one divisor on from the last: libvpx
    // misjudges its rate on time stamps whose steps vary (a third over its
    // target when they alternate between one tick and two). The ticks the
    // picture stands for (1 to 4, over the divisor) feed the pace instead.
    std::int64_t next_pts(Clock::time_point now);
    // The encoder's bitrate for a target: raised by the pace, so that frames
    // that come slower than the ticks still spend the target over time.
    std::uint32_t paced_kbps(std::uint32_t kbps) const;
    // A keyframe the viewer asked for while the screen stands still: the
    // last picture again. True when one was handed over.
    bool idle_keyframe(Clock::time_point now);
    // Hands an encoded frame over; a lost one owes the viewer a keyframe.
    void hand_over(rc_codec::EncodedFrame encoded, Clock::time_point now);
    // Every encode goes through here: the quantizer may fall only a few
    // steps below the last frame's, and the floor follows what came out.
    rc_codec::Result<rc_codec::EncodedFrame> encode(std::span<const std::uint8_t> i420, std::int64_t pts, bool key);
    RefineRate refine_rate();
    void adopt(const std::optional<Adoption>& a);

    // The encoder and the last picture as idle refinement sees them.
    class RefineAccess final : public RefineEncoder {
    public:
        explicit RefineAccess(EncodeStage& s) : s_(s) {}
        bool has_encoder() const override { return s_.encoder_.has_value(); }
        bool can_encode() const override;
        rc_net::Result<void> set_max_q(std::int32_t q) override;
        std::uint32_t bitrate() const override { return s_.encoder_->bitrate_kbps; }
        rc_net::Result<void> set_bitrate(std::uint32_t kbps) override;
        rc_net::Result<std::uint64_t> encode_last() override;
        std::optional<std::int32_t> last_qp() const override { return s_.last_qp_; }
        void forget_qp() override { s_.last_qp_.reset(); }
        Clock::time_point now;

    private:
        EncodeStage& s_;
    };

    EncodeSettings settings_;
    Shared shared_;
    std::unique_ptr<RateControl> rate_;
    FrameHandover& handover_;
    LogFn log_;
    Clock::time_point start_;

    // For the thread.
    RateDecision decision_;
    std::uint32_t cap_kbps_ = 0;
    std::int32_t cpu_used_;
    CpuPolicy cpu_;
    double cost_avg_ms_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t rc_skipped_ = 0;
    std::int64_t pts_ = 0;  // of the last encoded frame
    // Ticks per new picture over the divisor, smoothed: 1 when the source
    // keeps up.
    double pace_ = 1;
    // The last new picture's target, before the pace (0 before the first).
    std::uint32_t target_kbps_ = 0;
    std::optional<std::int64_t> last_encode_tick_;
    std::optional<std::uint64_t> first_sent_ms_;
    std::optional<Clock::time_point> last_idle_keyframe_;
    bool skip_toggle_ = false;
    // The viewer's requests, the sender's resyncs and the frames the viewer
    // will not get (discarded, skipped, or taken while not ready).
    KeyframeNeed keyframe_;
    std::optional<std::int32_t> last_qp_;
    // The last encoded frame's quantizer, whatever refinement forgets.
    std::optional<std::int32_t> floor_qp_;
    std::optional<std::uint32_t> last_height_;
    bool relay_ = false;

    // For one capture; the settings and the last picture serve idle refinement.
    std::shared_ptr<FrameSlot> slot_;
    bool idle_refine_ = true;
    std::int32_t base_max_q_ = 63;
    struct EncoderSlot {
        rc_codec::Vp8Encoder encoder;
        std::uint32_t bitrate_kbps;
    };
    std::optional<EncoderSlot> encoder_;
    std::optional<Refiner> refiner_;
    RefineAccess refine_access_{*this};
    std::vector<std::uint8_t> scaled_;
    std::vector<std::uint8_t> i420_;
    std::vector<std::uint8_t> last_i420_;
    Size last_size_;
    struct Window {
        Clock::time_point start;
        std::uint64_t delivered_base = 0;
        std::uint64_t frames = 0;
        double ds_ms = 0, i420_ms = 0, enc_ms = 0, enc_max_ms = 0;
    };
    Window stats_;
    Clock::time_point diag_start_;
    std::uint64_t diag_delivered_base_ = 0;
    std::uint64_t diag_frames_base_ = 0;
};

}  // namespace quorlink_desktop::host
