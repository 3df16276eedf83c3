#include "host/capture/capture_loop.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <rc_codec/convert.hpp>
#include <rc_codec/sizes.hpp>

#include "config.hpp"
#include "diag.hpp"
#include "filelog.hpp"
#include "host/rate/gcc.hpp"  // idle refinement reads and adopts into it
#include "platform/thread_qos.hpp"

namespace quorlink_desktop::host {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr std::uint64_t rc_drop_log_every = 300;
constexpr std::uint64_t backlog_log_every = 150;
constexpr int stats_window_s = 5;
constexpr std::int64_t max_pts_step = 4;
constexpr double pace_weight = 0.125;
// Until the link's rate is known, the video's packets leave at this many
// times the encoder's target: a frame of several frames' budget is spread
// over tens of milliseconds instead of filling a narrow link's queue at
// once. Faster pacing (1.2, 1.5 and 2.5 times) still queued at the link
// within each large frame once the target passed the link over the factor,
// which the delay-based controller read as overuse.
constexpr double send_pace_factor = 1.1;
// A keyframe (several times a frame's budget, every two seconds) leaves
// below the target: paced above it, its 100 ms or more of packets queued at
// a link the target had nearly reached, and the controller backed off a
// link that was not full.
constexpr double keyframe_pace_factor = 0.9;
// Once the link's rate is known, frames leave at just under it, so that a
// backlog drains as fast as the link allows without queueing there; other
// frames never below a little over the target, so that a target beyond the
// link still shows at the link (the pacer alone would hide it). At 1.1
// times the target the rate settled near 87 % of what the link carries.
constexpr double link_pace_share = 0.97;
constexpr double known_link_pace_factor = 1.05;
constexpr auto idle_keyframe_spacing = std::chrono::milliseconds(250);
// libvpx's real-time rate control lets the quantizer fall from one frame to
// the next by as much as its buffer allows: after a keyframe, or any frame
// that came out small, the next one took four to eight frames' budget at
// once, more than a narrow link's queue holds. Three steps a frame bring
// the quality back within a few frames and keep every frame near its share.
constexpr std::int32_t max_q_fall_per_frame = 3;

}  // namespace

void log_to_file_and_stderr(std::string_view line) { filelog::write_both(line); }

// --- FrameHandover ---

FrameHandover::FrameHandover(VideoSender channel, LogFn log, Clock::time_point start)
    : channel_(std::move(channel)), log_(std::move(log)), last_queued_(start) {}

FrameHandover::~FrameHandover() { close(); }

bool FrameHandover::offer(std::vector<std::uint8_t> bytes, Clock::time_point now, std::uint32_t pace_kbps) {
    auto duration = frame_duration(now - last_queued_);
    if (channel_.try_send(VideoItem{std::move(bytes), duration, pace_kbps}) == rc_net::SendOutcome::sent) {
        last_queued_ = now;
        return true;
    }
    ++dropped_;
    if (log_repeat(dropped_, backlog_log_every))
        log_(fmt::format("[host] video send backlog: {} frames dropped so far", dropped_));
    return false;
}

void FrameHandover::close() {
    channel_.close();
    channel_.reset();
}

// --- EncodeStage ---

EncodeStage::EncodeStage(EncodeSettings settings, Shared shared, std::unique_ptr<RateControl> rate,
                         FrameHandover& handover, LogFn log, Clock::time_point start)
    : settings_(settings),
      shared_(std::move(shared)),
      rate_(rate ? std::move(rate) : std::make_unique<FixedRate>()),
      handover_(handover),
      log_(std::move(log)),
      start_(start),
      cpu_used_(settings.cpu_used),
      keyframe_(shared_.keyframe_requested, shared_.resync),
      stats_{start},
      diag_start_(start) {}

void EncodeStage::release_encoder() {
    encoder_.reset();
    last_i420_.clear();
    last_i420_.shrink_to_fit();
}

void EncodeStage::restart_capture(std::shared_ptr<FrameSlot> slot, Clock::time_point now) {
    release_encoder();
    slot_ = std::move(slot);
    cpu_.over_since.reset();
    idle_refine_ = idle_refine_setting();
    std::int32_t q = max_quantizer();
    base_max_q_ = q >= 2 && q <= 63 ? q : 63;
    std::uint64_t delivered = slot_ ? slot_->delivered() : 0;
    stats_ = Window{now, delivered};
    diag_start_ = now;
    diag_delivered_base_ = delivered;
    diag_frames_base_ = frames_;
    decision_.refine_allowed = false;
    refiner_.emplace(idle_refine_, base_max_q_, log_);
    rate_->capture_restarted(delivered);
}

std::uint64_t EncodeStage::ms_at(Clock::time_point now) const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
}

std::int64_t EncodeStage::ticks_at(Clock::time_point now) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
    return us / (1'000'000 / static_cast<std::int64_t>(settings_.fps));
}

std::int64_t EncodeStage::next_pts(Clock::time_point now) {
    const std::int64_t tick = ticks_at(now);
    if (last_encode_tick_) {
        const auto step = std::clamp<std::int64_t>(tick - *last_encode_tick_, 1, max_pts_step);
        const double stands_for = std::max(1.0, static_cast<double>(step) / static_cast<double>(decision_.divisor));
        pace_ += pace_weight * (stands_for - pace_);
        pts_ += decision_.divisor;
    }
    last_encode_tick_ = tick;
    return pts_;
}

std::uint32_t EncodeStage::paced_kbps(std::uint32_t kbps) const {
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(kbps) * pace_));
}

void EncodeStage::hand_over(rc_codec::EncodedFrame encoded, Clock::time_point now) {
    const bool keyframe = encoded.keyframe;
    const bool link_known = decision_.link_kbps > 0;
    const double factor =
        keyframe ? keyframe_pace_factor : (link_known ? known_link_pace_factor : send_pace_factor);
    double pace = factor * target_kbps_;
    if (link_known) pace = std::max(pace, link_pace_share * decision_.link_kbps);
    const auto send_pace = static_cast<std::uint32_t>(pace);
    if (handover_.offer(std::move(encoded.data), now, send_pace)) {
        if (keyframe) keyframe_.sent();
        if (!first_sent_ms_) first_sent_ms_ = ms_at(now);
    } else {
        // The viewer never gets this frame, and later ones refer to it.
        keyframe_.owe();
    }
}

rc_codec::Result<rc_codec::EncodedFrame> EncodeStage::encode(std::span<const std::uint8_t> i420, std::int64_t pts,
                                                            bool key) {
    auto& enc = encoder_->encoder;
    const std::int32_t floor = floor_qp_ ? std::max(2, *floor_qp_ - max_q_fall_per_frame) : 2;
    (void)enc.set_min_q(floor);  // refused, the frame is still worth encoding
    auto encoded = enc.encode(i420, pts, key);
    if (encoded && !encoded->data.empty())
        if (auto q = enc.last_qp()) floor_qp_ = q;
    return encoded;
}

bool EncodeStage::idle_keyframe(Clock::time_point now) {
    if (!keyframe_.due()) return false;
    if (!refine_access_.can_encode()) return false;  // the next picture will be one
    // A channel that stays full would otherwise get a keyframe every tick.
    if (last_idle_keyframe_ && now - *last_idle_keyframe_ < idle_keyframe_spacing) return false;
    last_idle_keyframe_ = now;

    if (keyframe_.take().requested)
        log(fmt::format("[capture] PLI -> forcing keyframe at frame {}", frames_));
    // The picture starts over: a refinement window ends with its settings.
    refine_access_.now = now;
    adopt(refiner_->new_content(ms_at(now), refine_access_, refine_rate()));

    auto encoded = encode(last_i420_, next_pts(now), true);
    if (!encoded) {
        log(fmt::format("[capture] encode failed: {}", encoded.error().message));
        keyframe_.owe();
        return false;
    }
    last_qp_ = encoder_->encoder.last_qp();
    if (encoded->data.empty()) {
        keyframe_.owe();
        return false;
    }
    hand_over(std::move(*encoded), now);
    return true;
}

RefineRate EncodeStage::refine_rate() {
    RefineRate r;
    r.controller_kbps = static_cast<std::int32_t>(std::min<std::uint32_t>(decision_.rate_kbps, INT32_MAX));
    r.cap_kbps = cap_kbps_;
    r.allowed = decision_.refine_allowed;
    if (auto* gcc = rate_->delay_based()) {
        r.delay_based = true;
        r.incoming_kbps = gcc->incoming_kbps();
        r.current_kbps = gcc->current_rate();
        r.adopt = [gcc, cap = cap_kbps_](double kbps, double probe) { return gcc->adopt(kbps, probe, cap); };
    }
    return r;
}

// A rate the refine frames proved becomes the controller's rate at once.
void EncodeStage::adopt(const std::optional<Adoption>& a) {
    if (!a || a->kbps <= 0) return;
    decision_.rate_kbps = static_cast<std::uint32_t>(a->kbps);
    decision_.divisor = a->divisor;
}

bool EncodeStage::RefineAccess::can_encode() const {
    return s_.encoder_ && !s_.last_i420_.empty() && s_.encoder_->encoder.width() == s_.last_size_.width &&
           s_.encoder_->encoder.height() == s_.last_size_.height;
}

rc_net::Result<void> EncodeStage::RefineAccess::set_max_q(std::int32_t q) {
    if (auto r = s_.encoder_->encoder.set_max_q(q); !r) return rc_net::fail("{}", r.error().message);
    return {};
}

rc_net::Result<void> EncodeStage::RefineAccess::set_bitrate(std::uint32_t kbps) {
    if (auto r = s_.encoder_->encoder.set_bitrate(kbps); !r) return rc_net::fail("{}", r.error().message);
    s_.encoder_->bitrate_kbps = kbps;
    return {};
}

rc_net::Result<std::uint64_t> EncodeStage::RefineAccess::encode_last() {
    // A refine frame stands for one frame's time whatever the time since
    // the last: its budget is set by the bitrate the window chose.
    if (s_.last_encode_tick_) s_.pts_ += s_.decision_.divisor;
    s_.last_encode_tick_ = s_.ticks_at(now);
    auto encoded = s_.encode(s_.last_i420_, s_.pts_, false);
    if (!encoded) return rc_net::fail("{}", encoded.error().message);
    std::uint64_t size = encoded->data.size();
    // A refine frame is a frame like any other: a lost one breaks the chain.
    if (size > 0) s_.hand_over(std::move(*encoded), now);
    s_.last_qp_ = s_.encoder_->encoder.last_qp();
    return size;
}

void EncodeStage::idle(Clock::time_point now) {
    if (!refiner_) return;
    if (shared_.ready && !shared_.ready->load(std::memory_order_acquire)) return;
    if (idle_keyframe(now)) return;
    refine_access_.now = now;
    if (!idle_refine_) {
        adopt(refiner_->new_content(ms_at(now), refine_access_, refine_rate()));
        return;
    }
    adopt(refiner_->idle_tick(ms_at(now), refine_access_, refine_rate()));
}

bool EncodeStage::tick(Clock::time_point now) {
    if (cap_kbps_ > 0) {
        RateInputs in;
        in.ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
        in.cap_kbps = cap_kbps_;
        in.frames = frames_;
        in.last_qp = last_qp_;
        in.feedback = shared_.feedback;
        in.report = shared_.report.get();
        in.delivered = slot_ ? slot_->delivered() : 0;
        in.cost_avg_ms = cost_avg_ms_;
        in.last_size = last_size_;
        in.fps = settings_.fps;
        in.log = &log_;
        in.reports = &shared_.reports;
        in.refine_steps = refiner_ ? refiner_->open_steps() : 0;
        in.first_sent_ms = first_sent_ms_;
        rate_->tick(in, decision_);
        if (decision_.divisor != 2) decision_.divisor = 1;
    }
    if (decision_.divisor == 2) {
        skip_toggle_ = !skip_toggle_;
        return !skip_toggle_;
    }
    return true;
}

void EncodeStage::diag_tick(Clock::time_point now) {
    if (now - diag_start_ < std::chrono::seconds(1)) return;
    std::uint64_t delivered = slot_ ? slot_->delivered() : 0;
    log(fmt::format("[diag1s] host pulled={} enc={}", delivered - diag_delivered_base_, frames_ - diag_frames_base_));
    diag_start_ = now;
    diag_delivered_base_ = delivered;
    diag_frames_base_ = frames_;
}

bool EncodeStage::process(const Frame& frame, std::uint32_t capture_height, Clock::time_point now) {
    if (shared_.ready && !shared_.ready->load(std::memory_order_acquire)) {
        // Nobody can receive it; the first frame once the link is up must
        // stand on its own.
        keyframe_.owe();
        return true;
    }

    // New content ends a refinement window: the settings come back first.
    if (refiner_) {
        refine_access_.now = now;
        adopt(refiner_->new_content(ms_at(now), refine_access_, refine_rate()));
    }

    const std::uint64_t w = frame.width, h = frame.height;
    const std::size_t stride = h ? frame.bgra.size() / h : 0;
    std::span<const std::uint8_t> src(frame.bgra);
    std::size_t src_stride = stride;

    auto t0 = Clock::now();
    Scale scale = choose_scale(w, h, target_width(capture_height));
    Size out = scaled_size(w, h, scale);
    if (scale == Scale::half) {
        scaled_.resize(rc_codec::half_size(w, h));
        rc_codec::bgra_downscale_half_into(src, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), stride,
                                           scaled_);
    } else if (scale == Scale::three_quarters) {
        scaled_.resize(rc_codec::three_quarter_size(w, h));
        // Both sides are multiples of 8 here, so the scaler cannot refuse.
        rc_codec::bgra_downscale_3_4_into(src, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), stride,
                                          scaled_)
            .value();
    }
    if (scale != Scale::none) {
        src = scaled_;
        src_stride = std::size_t{out.width} * 4;
    }
    auto t1 = Clock::now();
    i420_.resize(rc_codec::i420_size(out.width, out.height));
    rc_codec::bgra_to_i420_into(src, out.width, out.height, src_stride, i420_);
    auto t2 = Clock::now();

    const bool relay = shared_.report && shared_.report->link.load(std::memory_order_relaxed) == 2;
    if (relay != relay_) {
        // Logged with the delay-based cap, whichever controller runs.
        log(fmt::format("[cc] link={} -> cap {}", relay ? "relay" : "direct", delay_cap_kbps(out, relay)));
        relay_ = relay;
        rate_->set_relay(relay);
    }
    cap_kbps_ = rate_->cap_kbps(out, capture_height);
    const std::uint32_t target = decision_.rate_kbps > 0 ? encoder_target_kbps(decision_.rate_kbps, cap_kbps_)
                                                         : std::min(rate_->start_kbps(cap_kbps_), cap_kbps_);

    bool rebuild = false;
    if (auto b = cpu_.step(cpu_used_, cost_avg_ms_, settings_.fps, now)) {
        log(fmt::format("[capture] encode cost {:.1f}ms of a {:.0f}ms budget for {}s - backing off cpu_used {} -> {}",
                        b->cost_ms, b->budget_ms, CpuPolicy::over_budget_s, b->from, b->to));
        cpu_used_ = b->to;
        rebuild = true;
    }

    // libvpx spends its rate over the frames it is given: the target is
    // raised by as much as the source falls behind its ticks.
    target_kbps_ = target;
    const std::uint32_t rate = paced_kbps(target);
    if (encoder_ && encoder_->encoder.width() == out.width && encoder_->encoder.height() == out.height && !rebuild) {
        if (encoder_->bitrate_kbps != rate) {
            if (auto r = encoder_->encoder.set_bitrate(rate); !r)
                log(fmt::format("[capture] set_bitrate({}) failed: {}", rate, r.error().message));
            else
                encoder_->bitrate_kbps = rate;
        }
    } else {
        rc_codec::EncoderOpts opts;
        opts.cpu_used = cpu_used_;
        opts.max_intra_bitrate_pct = kf_max_pct_setting();
        opts.fps = static_cast<std::int32_t>(settings_.fps);
        opts.screen_content = screen_content_setting();
        opts.max_q = max_quantizer();
        encoder_.reset();
        auto built = rc_codec::Vp8Encoder::with_opts(out.width, out.height, rate, opts);
        if (!built) {
            log(fmt::format("[capture] encoder init failed: {}", built.error().message));
            return false;
        }
        encoder_.emplace(EncoderSlot{std::move(*built), rate});
    }

    const bool scheduled = keyframe_due(frames_, keyframe_period(settings_.fps, decision_.divisor));
    const auto taken = keyframe_.take(scheduled);
    if (taken.requested) log(fmt::format("[capture] PLI -> forcing keyframe at frame {}", frames_));
    const bool force = taken.force;

    auto encoded = encode(i420_, next_pts(now), force);
    if (!encoded) {
        log(fmt::format("[capture] encode failed: {}", encoded.error().message));
        return false;
    }
    if (encoded->data.empty()) {
        // A skipped forced keyframe still owes the viewer one.
        if (force) keyframe_.owe();
        ++rc_skipped_;
        if (log_repeat(rc_skipped_, rc_drop_log_every))
            log(fmt::format("[capture] rc dropped frame #{} (buffer protection)", rc_skipped_));
    } else {
        hand_over(std::move(*encoded), now);
    }
    auto t3 = Clock::now();

    last_qp_ = encoder_->encoder.last_qp();
    std::swap(last_i420_, i420_);
    last_size_ = out;
    last_height_ = capture_height;

    double ds = ms_between(t0, t1), conv = ms_between(t1, t2), enc = ms_between(t2, t3);
    double cost = ds + conv + enc;
    cost_avg_ms_ = cost_avg_ms_ == 0 ? cost : 0.9 * cost_avg_ms_ + 0.1 * cost;

    ++frames_;
    ++stats_.frames;
    stats_.ds_ms += ds;
    stats_.i420_ms += conv;
    stats_.enc_ms += enc;
    if (enc > stats_.enc_max_ms) stats_.enc_max_ms = enc;
    if (now - stats_.start >= std::chrono::seconds(stats_window_s)) {
        double secs = std::chrono::duration<double>(now - stats_.start).count();
        std::uint64_t delivered = slot_ ? slot_->delivered() : 0;
        double n = static_cast<double>(stats_.frames);
        log(fmt::format("[capture] pulled={:.1f}/s encoded={:.1f}/s ds_avg={:.1f}ms i420_avg={:.1f}ms "
                        "enc_avg={:.1f}ms enc_max={:.1f}ms size={}x{}",
                        static_cast<double>(delivered - stats_.delivered_base) / secs, n / secs, stats_.ds_ms / n,
                        stats_.i420_ms / n, stats_.enc_ms / n, stats_.enc_max_ms, out.width, out.height));
        stats_ = Window{now, delivered};
    }

    rate_->frame_submitted();
    return true;
}

// --- the loop ---

namespace {

enum class EndReason { generation, failure };

class Loop {
public:
    explicit Loop(CaptureLoopArgs& args) : args_(args) {}

    EndReason run() {
        auto& log = args_.log;
        bool qos = platform::set_thread_user_interactive();
        log(fmt::format("[capture] encode thread qos: {}", qos ? "user-interactive" : "FAILED"));

        fps_ = fps_setting();
        if (fps_ == 60) log(fmt::format("[capture] RC_FPS={}", fps_));
        auto cc_raw = env_text("RC_CC");
        CcKind kind = parse_cc(cc_raw ? std::optional<std::string_view>(*cc_raw) : std::nullopt);
        log(fmt::format("[cc] controller = {} (RC_CC={})",
                        kind == CcKind::loss_based ? "abr (loss-based)" : "gcc (delay-based)",
                        cc_raw ? *cc_raw : std::string("unset")));
        EncodeSettings settings{fps_, cpu_used_setting()};
        interval_ = std::chrono::microseconds(1'000'000 / fps_);

        const auto start = Clock::now();
        handover_.emplace(args_.video, log, start);
        stage_.emplace(settings,
                       EncodeStage::Shared{args_.keyframe_requested, args_.resync, args_.ready, args_.feedback.get(),
                                           args_.report, args_.reports},
                       args_.make_rate ? args_.make_rate(kind) : make_rate_control(kind), *handover_, log, start);
        diag_ = diag_on();

        if (!own_generation()) return EndReason::generation;
        start_capture();
        for (;;) {
            pace();
            if (!own_generation()) return stop(EndReason::generation);

            std::uint32_t requested = effective_height(args_.requested_height->load(std::memory_order_acquire));
            if (requested != capture_height_) {
                log(fmt::format("[capture] resolution {}p -> switching", capture_height_));
                stop_capture();
                if (!own_generation()) return EndReason::generation;
                start_capture();
                continue;
            }

            if (auto err = slot_->take_error()) {
                log(fmt::format("[capture] {} (at {}p)", *err, capture_height_));
                stop_capture();
                auto last = stage_->last_height();
                if (last && *last != capture_height_) {
                    log(fmt::format("[capture] reverting to {}p", *last));
                    args_.requested_height->store(*last, std::memory_order_release);
                    if (!own_generation()) return EndReason::generation;
                    start_capture();
                    continue;
                }
                return own_generation() ? EndReason::failure : EndReason::generation;
            }

            auto now = Clock::now();
            if (diag_) stage_->diag_tick(now);
            if (!stage_->tick(now)) continue;

            auto frame = slot_->take();
            if (!frame) {  // idle: nothing new on screen
                stage_->idle(now);
                continue;
            }
            if (!stage_->process(*frame, capture_height_, now)) return stop(EndReason::failure);
        }
    }

    void finish() {
        if (stop_) stop_->store(true, std::memory_order_release);
        if (stage_) stage_->release_encoder();
        stage_.reset();
        if (handover_) handover_->close();
    }

private:
    bool own_generation() const { return args_.host_gen->load(std::memory_order_acquire) == args_.own_gen; }

    EndReason stop(EndReason r) {
        stop_->store(true, std::memory_order_release);
        return r;
    }

    void stop_capture() {
        stop_->store(true, std::memory_order_release);
        stage_->release_encoder();
    }

    void start_capture() {
        capture_height_ = effective_height(args_.requested_height->load(std::memory_order_acquire));
        slot_ = std::make_shared<FrameSlot>();
        stop_ = std::make_shared<std::atomic<bool>>(false);
        CaptureArgs c;
        c.slot = slot_;
        c.stop = stop_;
        c.host_gen = args_.host_gen;
        c.requested_height = args_.requested_height;
        c.fps = fps_;
        c.own_gen = args_.own_gen;
        c.capture_height = capture_height_;
        c.log = args_.log;
        if (args_.start_capture) args_.start_capture(std::move(c));
        else spawn_capture_thread(std::move(c));
        auto now = Clock::now();
        stage_->restart_capture(slot_, now);
        deadline_ = now + interval_;
    }

    // Sleeps to an absolute deadline; far behind, it moves the deadline
    // instead of running the missed ticks back to back.
    void pace() {
        auto now = Clock::now();
        if (now < deadline_) std::this_thread::sleep_until(deadline_);
        deadline_ += interval_;
        now = Clock::now();
        if (now > deadline_ + 3 * interval_) deadline_ = now + interval_;
    }

    CaptureLoopArgs& args_;
    std::uint32_t fps_ = 30;
    Clock::duration interval_{};
    bool diag_ = false;
    std::optional<FrameHandover> handover_;
    std::optional<EncodeStage> stage_;
    std::uint32_t capture_height_ = 1080;
    std::shared_ptr<FrameSlot> slot_;
    std::shared_ptr<std::atomic<bool>> stop_;
    Clock::time_point deadline_{};
};

}  // namespace

void capture_loop(CaptureLoopArgs args) {
    if (!args.log) args.log = log_to_file_and_stderr;
    EndReason reason = EndReason::failure;
    {
        Loop loop(args);
        try {
            reason = loop.run();
        } catch (const std::exception& e) {
            // Never let the encode thread take the process down.
            args.log(fmt::format("[capture] encode thread error: {}", e.what()));
            reason = EndReason::failure;
        }
        args.log(fmt::format("[capture] stopped (gen {})", args.own_gen));
        loop.finish();
    }
    if (reason == EndReason::failure && args.on_end) args.on_end();
}

}  // namespace quorlink_desktop::host
